#pragma once

// Reading a number that must be written exactly: the values of command-line options and of the
// variables a program is started with.

#include <cstdint>

namespace tulkan {

/// Reads a whole word as a decimal number: an optional '-' and then only digits, nothing before or
/// after them (no white space, no '+'). Returns false, leaving *value alone, when the word is not
/// such a number or lies outside [minimum, maximum], however many digits it has.
bool parseDecimalInRange(const char* word, int64_t minimum, int64_t maximum, int64_t* value);

}  // namespace tulkan
