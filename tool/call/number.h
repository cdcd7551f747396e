#pragma once

// How the call command reads numbers (codes, i32 and i64 arguments and the launch flags of an
// intent).

#include <cstdint>

namespace tulkan {

/// Reads a word as decimal, the way atoi does: optional leading white space, an optional sign,
/// then digits up to the first other character; no digits read as 0. Unlike atoi the result is
/// defined for every word: values from -2147483648 to 4294967295 keep their 32-bit pattern (so -1
/// and 4294967295 both give 0xFFFFFFFF), smaller ones give 0x80000000 and larger ones 0xFFFFFFFF.
uint32_t parseLenientDecimal32(const char* word);
/// The same with 64 bits: values from -9223372036854775808 to 18446744073709551615 keep their
/// 64-bit pattern, smaller ones give 0x8000000000000000 and larger ones 0xFFFFFFFFFFFFFFFF.
uint64_t parseLenientDecimal64(const char* word);

}  // namespace tulkan
