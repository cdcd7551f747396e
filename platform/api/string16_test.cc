/*
 * Tests UTF-8 decoding into 16-bit units: every sequence length at its boundaries, supplementary
 * code points as surrogate pairs, one U+FFFD for each byte of an ill-formed sequence, decoding
 * that stops at the terminator, and ordering by 16-bit units rather than by code point.
 */
#include "platform/api/string16.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace tulkan {
namespace {

// The smallest and largest form of each length check each length's minimum and its upper bound.
TEST(String16Test, DecodesUtf8) {
  const struct {
    const char* utf8;
    std::u16string units;
  } cases[] = {
      {"", u""},
      {"abc", u"abc"},
      {"\x7f", u"\x007f"},
      {"\xc3\xa9", u"\u00e9"},                // é
      {"\xc2\x80", u"\u0080"},                // smallest 2-byte form
      {"\xdf\xbf", u"\u07ff"},                // largest 2-byte form
      {"\xe2\x82\xac", u"\u20ac"},            // €
      {"\xe0\xa0\x80", u"\u0800"},            // smallest 3-byte form
      {"\xef\xbf\xbf", u"\uffff"},            // largest 3-byte form
      {"\xf0\x9f\x98\x80", u"\xd83d\xde00"},  // 😀
      {"\xf0\x90\x80\x80", u"\xd800\xdc00"},  // U+10000
      {"\xf4\x8f\xbf\xbf", u"\xdbff\xdfff"},  // U+10FFFF
      {"a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z", u"a\u00e9\u20ac\xd83d\xde00z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(String16(c.utf8).units(), c.units) << c.utf8;
  }
}

// A rejected byte gives one U+FFFD and decoding resumes at the next byte. For "\xe2\xc3\xa9", E2
// asks for three bytes, but C3 masked with 0xC0 is 0xC0, not 0x80, so E2 alone is replaced and C3
// A9 then decodes to é. C0 and C1 are no lead byte, so an overlong "\xc0\x80" gives two
// replacements.
TEST(String16Test, ReplacesEveryByteOfAnIllFormedSequence) {
  const struct {
    const char* what;
    const char* utf8;
    std::u16string units;
  } cases[] = {
      {"lone continuation", "a\x80z", u"a\ufffdz"},
      {"two continuations", "\xbf\x80", u"\ufffd\ufffd"},
      {"truncated at the end", "a\xe2\x82", u"a\ufffd\ufffd"},
      {"truncated 4-byte", "\xf0\x9f\x98", u"\ufffd\ufffd\ufffd"},
      {"truncated before ASCII", "\xe2\x82z", u"\ufffd\ufffdz"},
      {"truncated before a valid sequence", "\xe2\xc3\xa9", u"\ufffd\u00e9"},
      {"overlong NUL", "\xc0\x80", u"\ufffd\ufffd"},
      {"overlong C1", "\xc1\xbf", u"\ufffd\ufffd"},
      {"overlong 3-byte", "\xe0\x80\x80", u"\ufffd\ufffd\ufffd"},
      {"overlong 4-byte", "\xf0\x8f\xbf\xbf", u"\ufffd\ufffd\ufffd\ufffd"},
      {"encoded high surrogate", "\xed\xa0\x80", u"\ufffd\ufffd\ufffd"},
      {"encoded low surrogate", "\xed\xbf\xbf", u"\ufffd\ufffd\ufffd"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", u"\ufffd\ufffd\ufffd\ufffd"},
      {"F5 lead", "\xf5\x80\x80\x80", u"\ufffd\ufffd\ufffd\ufffd"},
      {"F8 lead", "\xf8", u"\ufffd"},
      {"FF lead", "a\xffz", u"a\ufffdz"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(String16(c.utf8).units(), c.units) << c.what;
  }
}

// "\xe2\0..." fails its continuation check at the NUL, so E2 becomes one U+FFFD and the outer loop
// stops there, never using the bytes after it.
TEST(String16Test, StopsAtTheTerminator) {
  // Bytes after the NUL would complete the sequences if decoding ran past it.
  const char three[] = "\xe2\0\x82\xac";
  EXPECT_EQ(String16(three).units(), u"\ufffd");
  const char four[] = "\xf0\x9f\0\x80";
  EXPECT_EQ(String16(four).units(), u"\ufffd\ufffd");
  const char two[] = "ab\xc3\0\xa9";
  EXPECT_EQ(String16(two).units(), u"ab\ufffd");
  // A lead byte just before the end of an allocation: nothing beyond the NUL may be read.
  for (const char lead : {'\xc3', '\xe2', '\xf0'}) {
    // The vector holds exactly three bytes, so the NUL is the last byte that may be read.
    const std::vector<char> exact = {'a', lead, '\0'};
    EXPECT_EQ(String16(exact.data()).units(), u"a\ufffd");
  }
}

TEST(String16Test, OrdersBySixteenBitUnits) {
  const String16 ascii("b");
  const String16 prefix("a");
  const String16 longer("ab");
  const String16 pair("\xf0\x9f\x98\x80");   // D83D DE00
  const String16 fullwidth("\xef\xbc\xa1");  // FF21: after D83D, though before it in UTF-8
  const String16 replacement(u"\ufffd");
  std::vector<String16> names = {fullwidth, replacement, pair, longer, ascii, prefix};
  std::sort(names.begin(), names.end());
  // "a" comes before "ab" because a prefix sorts first. D83D comes before FF21 and FFFD because
  // whole units are compared, even though U+1F600 is the larger code point.
  EXPECT_EQ(names, (std::vector<String16>{prefix, longer, ascii, pair, fullwidth, replacement}));
  EXPECT_TRUE(pair < fullwidth);
  EXPECT_FALSE(fullwidth < pair);
  EXPECT_FALSE(ascii < ascii);
  // With an explicit length, an embedded 0 unit is kept and counted.
  EXPECT_EQ(String16(u"x\0y", 3).size(), 3u);
  // "x" is a prefix of "x\0", so it sorts first even though the extra unit is 0.
  EXPECT_TRUE(String16(u"x", 1) < String16(u"x\0", 2));
}

}  // namespace
}  // namespace tulkan
