/*
 * Checks narrowString() on kept, replaced and dropped units, with text built both from 16-bit
 * literals and from UTF-8 strings.
 */
#include "tool/registry/narrow_string.h"

#include <gtest/gtest.h>

namespace tulkan {
namespace {

TEST(NarrowStringTest, OneBytePerUnitBelow128AsItself) {
  EXPECT_STREQ(narrowString(String16()).c_str(), "");
  EXPECT_STREQ(narrowString(String16("media.player")).c_str(), "media.player");
  EXPECT_EQ(narrowString(String16("media.player")).size(), 12u);
  // The literal is split so that \x7f does not swallow the a as a further hex digit.
  EXPECT_STREQ(narrowString(String16(u"\x7f"
                                     u"a",
                                     2))
                   .c_str(),
               "\x7f"
               "a");
}

TEST(NarrowStringTest, UnitsOf128AndAboveBecomeQuestionMarks) {
  EXPECT_STREQ(narrowString(String16(u"\x80\xff\xe9", 3)).c_str(), "???");
  // The two UTF-8 bytes of é make one unit, hence one '?'.
  EXPECT_STREQ(narrowString(String16("caf\xc3\xa9")).c_str(), "caf?");
  // A character above U+FFFF is two units, so two bytes.
  EXPECT_STREQ(narrowString(String16("a\xf0\x9f\x98\x80"
                                     "b"))
                   .c_str(),
               "a??b");
}

TEST(NarrowStringTest, ZeroUnitsAppendNothing) {
  // The explicit length 4 keeps the zero units in the text.
  EXPECT_STREQ(narrowString(String16(u"a\0b\0", 4)).c_str(), "ab");
}

}  // namespace
}  // namespace tulkan
