#include "tool/call/number.h"

namespace tulkan {
namespace {

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the word as parseLenientDecimal32 does, for numbers up to largestUnsigned whose negative
// values reach -largestNegative.
uint64_t parseLenientDecimal(const char* word, uint64_t largestUnsigned, uint64_t largestNegative) {
  while (isSpace(*word)) ++word;
  const bool negative = *word == '-';
  if (*word == '-' || *word == '+') ++word;
  uint64_t magnitude = 0;
  bool beyond = false;  // past the largest value either sign keeps: further digits change nothing
  for (; isDigit(*word) && !beyond; ++word) {
    const auto digit = static_cast<uint64_t>(*word - '0');
    if (magnitude > (largestUnsigned - digit) / 10) {
      beyond = true;
    } else {
      magnitude = magnitude * 10 + digit;
    }
  }
  if (negative) {
    if (beyond || magnitude >= largestNegative) return largestNegative;
    return 0 - magnitude;
  }
  return beyond ? largestUnsigned : magnitude;
}

}  // namespace

uint32_t parseLenientDecimal32(const char* word) {
  return static_cast<uint32_t>(parseLenientDecimal(word, UINT32_MAX, uint64_t{1} << 31));
}

uint64_t parseLenientDecimal64(const char* word) {
  return parseLenientDecimal(word, UINT64_MAX, uint64_t{1} << 63);
}

}  // namespace tulkan
