/*
 * Builds an argv from word lists and checks parseSettingsOptions. Successful cases check daemonize
 * and the name; failing cases check the message and that prefilled options survive.
 */
#include "services/settings/settings_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tulkan {
namespace {

// Parses words as the arguments after the program's name, into options as given.
Status parse(std::vector<std::string> words, SettingsOptions* options) {
  words.insert(words.begin(), "tulkan-settings");
  std::vector<char*> argv;
  // The pointers point into words' own strings, which nothing resizes or moves before parse
  // returns.
  for (std::string& word : words) argv.push_back(word.data());
  // argv ends in a null pointer like a real one; argc counts only the words, not that terminator.
  argv.push_back(nullptr);
  return parseSettingsOptions(static_cast<int>(words.size()), argv.data(), options);
}

TEST(SettingsOptionsTest, ReadsTheNameAndDaemonizeInAnyOrder) {
  const struct {
    std::vector<std::string> words;
    bool daemonize;
    std::string name;
  } cases[] = {
      {{}, false, "settings"},
      {{"store"}, false, "store"},
      {{"--daemonize"}, true, "settings"},
      {{"store", "--daemonize"}, true, "store"},
      {{"--daemonize", "a.b", "--daemonize"}, true, "a.b"},
  };
  for (const auto& c : cases) {
    SettingsOptions options;
    const Status status = parse(c.words, &options);
    ASSERT_TRUE(status.ok()) << status.message();
    EXPECT_EQ(options.daemonize, c.daemonize);
    EXPECT_EQ(options.name, c.name);
  }
}

TEST(SettingsOptionsTest, NamesTheUnexpectedArgumentAndLeavesTheOptionsAlone) {
  // In the last case the second "--" comes after the first one, so it is read as an operand: a
  // second NAME.
  const struct {
    std::vector<std::string> words;
    std::string message;
  } cases[] = {
      {{"one", "two"}, "unexpected argument two"},
      {{"--daemonize", "--bogus"}, "unknown option --bogus"},
      {{"-"}, "unknown option -"},
      {{"--", "name", "--"}, "unexpected argument --"},
  };
  for (const auto& c : cases) {
    SettingsOptions options;
    // A prefilled name shows that a failure writes nothing: {"one", "two"} fails at "two", yet
    // name stays "kept".
    options.name = "kept";
    const Status status = parse(c.words, &options);
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(status.message(), c.message);
    EXPECT_EQ(options.name, "kept");
    EXPECT_FALSE(options.daemonize);
  }
}

}  // namespace
}  // namespace tulkan
