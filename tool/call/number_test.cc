/*
 * Checks that the 32-bit reader keeps the bit pattern across the signed and unsigned ranges and
 * clamps beyond them.
 */
#include "tool/call/number.h"

#include <gtest/gtest.h>

namespace tulkan {
namespace {

TEST(NumberTest, ReadsLikeAtoiAndKeepsThe32BitPattern) {
  const struct {
    const char* word;
    uint32_t value;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"  \t\n+7", 7},
      {"-1", 0xFFFFFFFF},
      {"12abc", 12},
      {"abc", 0},
      {"", 0},
      {"-", 0},
      {"- 5", 0},
      {"2147483647", 0x7FFFFFFF},
      {"2147483648", 0x80000000},
      {"4294967295", 0xFFFFFFFF},
      {"-2147483648", 0x80000000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parseLenientDecimal32(c.word), c.value) << '"' << c.word << '"';
}

TEST(NumberTest, ClampsValuesOutsideTheRange) {
  EXPECT_EQ(parseLenientDecimal32("4294967296"), 0xFFFFFFFF);
  EXPECT_EQ(parseLenientDecimal32("99999999999"), 0xFFFFFFFF);
  // Reading stops growing at the first overflowing digit, so any number of further digits clamps
  // the same way.
  EXPECT_EQ(parseLenientDecimal32("999999999999999999999999999999"), 0xFFFFFFFF);
  EXPECT_EQ(parseLenientDecimal32("-2147483649"), 0x80000000);
  EXPECT_EQ(parseLenientDecimal32("-99999999999999999999999999"), 0x80000000);
}

}  // namespace
}  // namespace tulkan
