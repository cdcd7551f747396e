/*
 * Tests how intent words are read (where reading stops, how "=" splits a word, which word for a
 * key wins) and the exact parcel bytes each record produces, compared against records built by
 * hand.
 */
#include "tool/call/intent.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tulkan {
namespace {

// Reads an intent from words and says where reading stopped.
struct Read {
  IntentArgs intent;
  int stoppedAt;
};

// The strings stay alive in words until readIntentArgs returns, so the argv pointers into them are
// valid throughout; stoppedAt equals the word count when every word was read.
Read readWords(std::vector<std::string> words) {
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  int index = 0;
  IntentArgs intent = readIntentArgs(static_cast<int>(argv.size()), argv.data(), index);
  return {intent, index};
}

std::vector<uint8_t> recordOf(const IntentArgs& intent) {
  Parcel parcel;
  writeIntent(parcel, intent);
  return parcel.bytes();
}

TEST(IntentTest, EmptyIntentIsAllAbsent) {
  Parcel expected;
  // Seven int32s in record order: absent action, data and type, flags 0, absent component, 0
  // categories, end marker.
  for (int32_t item : {-1, -1, -1, 0, -1, 0, -1}) expected.writeInt32(item);
  EXPECT_EQ(recordOf(readWords({}).intent), expected.bytes());
}

TEST(IntentTest, WritesEveryFieldInOrder) {
  const Read read = readWords(
      {"action=A", "data=B", "type=C", "launchFlags=16", "component=X/Y", "categories=c1,,c2"});
  EXPECT_EQ(read.stoppedAt, 6);
  Parcel expected;
  expected.writeString16(String16("A"));
  expected.writeString16(String16("B"));
  expected.writeString16(String16("C"));
  expected.writeInt32(16);
  expected.writeString16(String16("X/Y"));
  // Two categories, not three: the empty entry between the commas is skipped.
  expected.writeInt32(2);
  expected.writeString16(String16("c1"));
  expected.writeString16(String16("c2"));
  expected.writeInt32(-1);
  EXPECT_EQ(recordOf(read.intent), expected.bytes());
}

TEST(IntentTest, KeyGrammar) {
  EXPECT_EQ(readWords({"action=A", "action"}).intent.action, std::nullopt);
  EXPECT_EQ(readWords({"=action=A"}).intent.action, "A");
  EXPECT_EQ(readWords({"action==A"}).intent.action, "A");
  // The value ends at the second "=", so the "b" is dropped.
  EXPECT_EQ(readWords({"data=a=b"}).intent.data, "a");
  EXPECT_EQ(readWords({"type=1", "type=2"}).intent.type, "2");
  EXPECT_EQ(readWords({"launchFlags=9", "launchFlags"}).intent.launchFlags, 0);
  EXPECT_EQ(readWords({"launchFlags=-1"}).intent.launchFlags, -1);
  EXPECT_TRUE(readWords({"categories=a", "categories"}).intent.categories.empty());
  EXPECT_EQ(readWords({"categories=a", "categories=b,c"}).intent.categories,
            (std::vector<std::string>{"b", "c"}));
}

TEST(IntentTest, OtherWordsAreKeysWithoutEffect) {
  // Every word with a key is consumed, "i32", "5" and "intent" included, and "Action" matches
  // nothing because keys are case-sensitive.
  const Read read = readWords({"i32", "5", "intent", "Action=A", "unknown=1"});
  EXPECT_EQ(read.stoppedAt, 5);
  EXPECT_EQ(recordOf(read.intent), recordOf(IntentArgs{}));
}

TEST(IntentTest, StopsAtAWordWithoutKey) {
  EXPECT_EQ(readWords({"action=A", "", "data=B"}).stoppedAt, 1);
  const Read read = readWords({"action=A", "==", "data=B"});
  EXPECT_EQ(read.stoppedAt, 1);
  EXPECT_EQ(read.intent.data, std::nullopt);
}

TEST(IntentTest, LeavesTheCommandLineUnchanged) {
  // Two "=" in one word make strtok_r write NULs at both places if it tokenised argv directly.
  char word[] = "action=A=B";
  char* argv[] = {word};
  int index = 0;
  readIntentArgs(1, argv, index);
  EXPECT_STREQ(word, "action=A=B");
}

}  // namespace
}  // namespace tulkan
