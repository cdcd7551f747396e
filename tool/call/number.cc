#include "tool/call/number.h"

namespace tulkan {
namespace {

constexpr uint64_t kLargestUnsigned = UINT32_MAX;
constexpr uint64_t kLargestNegative = uint64_t{1} << 31;

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

uint32_t parseLenientDecimal32(const char* word) {
  while (isSpace(*word)) ++word;
  const bool negative = *word == '-';
  if (*word == '-' || *word == '+') ++word;
  uint64_t magnitude = 0;
  for (; isDigit(*word); ++word) {
    // Past the largest value either sign keeps, further digits change nothing.
    if (magnitude <= kLargestUnsigned)
      magnitude = magnitude * 10 + static_cast<uint64_t>(*word - '0');
  }
  if (negative) {
    if (magnitude >= kLargestNegative) return static_cast<uint32_t>(kLargestNegative);
    return static_cast<uint32_t>(0 - magnitude);
  }
  return magnitude > kLargestUnsigned ? UINT32_MAX : static_cast<uint32_t>(magnitude);
}

}  // namespace tulkan
