/*
 * Tests ServiceTable and isValidServiceName on hand-made names: refusing duplicates and invalid
 * names, the validation boundaries, removing every name of one host, ordering and resuming
 * listings by 16-bit units, and splitting listings into pages within a byte budget. Pages come
 * back as pointers into the table and are copied to values before comparing.
 */
#include "daemon/service_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/api/parcel.h"
#include "platform/api/status.h"
#include "platform/internal/protocol.h"

namespace tulkan {
namespace {

// Copies at once: the pointers point into the table and are compared by value only after being
// copied.
std::vector<String16> names(const std::vector<const String16*>& page) {
  std::vector<String16> copies;
  for (const String16* name : page) copies.push_back(*name);
  return copies;
}

TEST(ServiceTableTest, AddsAndFindsNames) {
  ServiceTable table;
  EXPECT_EQ(table.add(String16("alpha"), {1, 10}), kOk);
  EXPECT_EQ(table.add(String16("beta"), {2, 20}), kOk);
  // A taken name is refused even for another host, and that host gets no entry (checked below with
  // hasHost(3)).
  EXPECT_EQ(table.add(String16("alpha"), {3, 30}), kNameTaken);
  EXPECT_EQ(table.size(), 2u);

  const Registration* alpha = table.find(String16("alpha"));
  ASSERT_NE(alpha, nullptr);
  EXPECT_EQ(alpha->hostId, 1u);
  EXPECT_EQ(alpha->handle, 10u);
  EXPECT_EQ(table.find(String16("gamma")), nullptr);
  // Lookups are exact: a name differing only in case is not found.
  EXPECT_EQ(table.find(String16("Alpha")), nullptr);
  EXPECT_FALSE(table.hasHost(3));
}

TEST(ServiceTableTest, ValidatesServiceNames) {
  // Boundaries covered: 255 units against 256, a pair ending exactly at 255 (253 letters plus two
  // units), surrogates in each wrong arrangement, and space and tilde as the printable ends.
  const struct {
    const char* what;
    std::u16string units;
    bool valid;
  } cases[] = {
      {"empty", u"", false},
      {"one unit", u"a", true},
      {"255 units", std::u16string(255, u'n'), true},
      {"256 units", std::u16string(256, u'n'), false},
      {"0 unit inside", std::u16string(u"a\0b", 3), false},
      {"0 unit at the end", std::u16string(u"ab\0", 3), false},
      {"valid pair", u"x\xd83d\xde00y", true},
      {"pair as the last two of 255", std::u16string(253, u'n') + u"\xd83d\xde00", true},
      {"lone high surrogate at the end", u"x\xd83d", false},
      {"high surrogate before a letter", u"\xd83dx", false},
      {"two high surrogates", u"\xd83d\xd83d\xde00", false},
      {"lone low surrogate", u"\xde00x", false},
      {"reversed pair", u"\xde00\xd83d", false},
      {"other units", u"\ufffd\uffff /.", true},
      {"unit 0x01", u"a\u0001b", false},
      {"newline", u"a\nb", false},
      {"escape", u"\u001b[2J", false},
      {"unit 0x1f at the end", u"ab\u001f", false},
      {"delete", u"a\u007f", false},
      {"space and tilde, the printable ends", u" a~", true},
      {"units above 0x7f", u"\u0080\u00e9\u4e2d", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidServiceName(String16(c.units)), c.valid) << c.what;
  }
}

TEST(ServiceTableTest, RefusesInvalidNames) {
  ServiceTable table;
  // Each refused add leaves no trace: no entry and no host list, as the checks after the loop
  // show.
  for (const std::u16string& units :
       {std::u16string(), std::u16string(256, u'x'), std::u16string(u"a\0b", 3),
        std::u16string(u"\xd800"), std::u16string(u"\xdc00z")}) {
    EXPECT_EQ(table.add(String16(units), {1, 1}), kInvalidName) << units.size();
  }
  EXPECT_EQ(table.size(), 0u);
  EXPECT_FALSE(table.hasHost(1));
}

TEST(ServiceTableTest, RemovesAllNamesOfOneHost) {
  ServiceTable table;
  // Registered out of sorted order, so that removeHost is seen to return registration order rather
  // than map order.
  for (const char* name : {"a3", "a1", "a2"}) ASSERT_EQ(table.add(String16(name), {1, 1}), kOk);
  for (const char* name : {"b1", "b2"}) ASSERT_EQ(table.add(String16(name), {2, 1}), kOk);
  EXPECT_TRUE(table.hasHost(1));
  // The names come back in the order they were registered: watchers are told of them so.
  const std::vector<String16> removed = {String16("a3"), String16("a1"), String16("a2")};
  EXPECT_EQ(table.removeHost(1), removed);
  // An unknown host gives an empty vector rather than failing.
  EXPECT_TRUE(table.removeHost(7).empty());  // a host without names
  EXPECT_FALSE(table.hasHost(1));
  EXPECT_TRUE(table.hasHost(2));
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.find(String16("a2")), nullptr);
  ASSERT_NE(table.find(String16("b2")), nullptr);

  // The names are free again, for any host.
  EXPECT_EQ(table.add(String16("a2"), {2, 5}), kOk);
  // The re-added "a2" comes last for host 2, after the names it registered earlier.
  const std::vector<String16> second = {String16("b1"), String16("b2"), String16("a2")};
  EXPECT_EQ(table.removeHost(2), second);
  EXPECT_EQ(table.size(), 0u);
  bool more = true;
  // On an empty table the page is empty and more is false, despite the at-least-one rule.
  EXPECT_TRUE(table.namesAfter(std::nullopt, 1000, &more).empty());
  EXPECT_FALSE(more);
}

TEST(ServiceTableTest, ListsInSixteenBitOrder) {
  ServiceTable table;
  const String16 fullwidth("\xef\xbc\xa1");  // U+FF21
  const String16 emoji("\xf0\x9f\x98\x80");  // D83D DE00: before FF21 though after it in UTF-8
  for (const String16& name : {fullwidth, String16("b"), emoji, String16("a"), String16("ab")}) {
    ASSERT_EQ(table.add(name, {1, 1}), kOk);
  }
  const std::vector<String16> all = {String16("a"), String16("ab"), String16("b"), emoji,
                                     fullwidth};
  bool more = true;
  EXPECT_EQ(names(table.namesAfter(std::nullopt, kListPageBytes, &more)), all);
  EXPECT_FALSE(more);
  // Registering and removing "c" makes a case below resume after a name no longer in the table.
  ASSERT_EQ(table.add(String16("c"), {2, 1}), kOk);
  table.removeHost(2);

  const struct {
    String16 after;
    std::vector<String16> rest;
  } cases[] = {
      {String16("a"), {String16("ab"), String16("b"), emoji, fullwidth}},
      {String16("aa"), {String16("ab"), String16("b"), emoji, fullwidth}},  // never registered
      {String16("b"), {emoji, fullwidth}},
      {String16("c"), {emoji, fullwidth}},  // no longer registered
      {emoji, {fullwidth}},
      {fullwidth, {}},
      {String16(u"\xffff"), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names(table.namesAfter(c.after, kListPageBytes, &more)), c.rest) << c.rest.size();
    // Each of these listings fits in one page of kListPageBytes, so more stays false.
    EXPECT_FALSE(more);
  }
}

TEST(ServiceTableTest, PagesWithinTheByteBudget) {
  ServiceTable table;
  std::vector<String16> all;
  for (char c = 'a'; c <= 'j'; ++c) {
    all.emplace_back(std::string(3, c).c_str());
    ASSERT_EQ(table.add(all.back(), {1, 1}), kOk);
  }
  Parcel one;
  one.writeString16(all[0]);
  // With every name at 12 bytes, a budget b gives b / 12 names per page, at least one: 23 gives 1,
  // 24 gives 2, 119 gives 9, 120 gives 10.
  ASSERT_EQ(one.dataSize(), 12u);  // the bytes each name takes of the budget

  const struct {
    size_t budget;
    size_t perPage;
  } cases[] = {{1, 1}, {12, 1}, {23, 1}, {24, 2}, {36, 3}, {119, 9}, {120, 10}, {10000, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.budget);
    std::vector<String16> listed;
    std::optional<String16> after;
    bool more = true;
    // The cap of 20 pages ends the loop should more never turn false.
    for (int pages = 0; more && pages < 20; ++pages) {
      const std::vector<String16> page = names(table.namesAfter(after, c.budget, &more));
      ASSERT_FALSE(page.empty());
      // The last page holds the remainder: budget 36 gives pages of 3, 3, 3 and 1.
      EXPECT_EQ(page.size(), std::min(c.perPage, all.size() - listed.size()));
      listed.insert(listed.end(), page.begin(), page.end());
      // The next page resumes strictly after the last name listed.
      after = page.back();
    }
    EXPECT_EQ(listed, all);
  }
}

}  // namespace
}  // namespace tulkan
