/*
 * Tests readCommandLine by running each case's words through one small program's rules. readWords
 * puts a program name in front, points argv into the words' own strings, and declares --flag,
 * --value and an operand taker. It then turns the status, the standard options and what was read
 * into two strings for the table to compare.
 */
#include "platform/internal/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tulkan {
namespace {

// What a program of one flag, one option with a value that must not be "bad", and at most two
// operands read, written as one line: "FLAG VALUE OPERAND..." ("-" for an unset flag).
struct Read {
  std::string status;  // "ok", "help", "version", or the failure's message
  std::string options;
};

Read readWords(std::vector<std::string> words) {
  words.insert(words.begin(), "program");
  std::vector<char*> argv;
  // argv points into words, which the function holds by value: the strings must outlive
  // readCommandLine.
  for (std::string& word : words) argv.push_back(word.data());
  std::string flag = "-";
  std::string value = "-";
  std::vector<std::string> operands;
  const CommandLineRules rules = {
      .options = {{"--flag", false,
                   [&flag](const std::string& given) {
                     // given is empty for an option without a value, so flag becomes "flag".
                     flag = "flag" + given;
                     return Status();
                   }},
                  {"--value", true,
                   [&value](const std::string& given) {
                     if (given == "bad") return Status(kInvalidName, "--value refuses bad");
                     value = given;
                     return Status();
                   }}},
      .takeOperand =
          [&operands](const std::string& word) {
            // Two operands at most: the third word is refused, as "unexpected argument c" in the
            // table shows.
            if (operands.size() == 2) return false;
            operands.push_back(word);
            return true;
          },
  };
  StandardOptions standard;
  const Status status =
      readCommandLine(static_cast<int>(argv.size()), argv.data(), rules, &standard);
  // help and version return an ok status, so they overwrite "ok" below.
  Read read{status.ok() ? "ok" : status.message(), flag + " " + value};
  if (standard.showHelp) read.status = "help";
  if (standard.showVersion) read.status = "version";
  // Each operand follows a space: "a" and "b" give "flag v a b", and an empty operand leaves a
  // trailing space, as in "- - ".
  for (const std::string& operand : operands) read.options += " " + operand;
  return read;
}

TEST(CommandLineTest, ReadsWordsByTheProgramsRules) {
  const struct {
    std::vector<std::string> words;
    std::string status;
    std::string options;
  } cases[] = {
      {{}, "ok", "- -"},
      {{"a", "--value", "v", "b", "--flag"}, "ok", "flag v a b"},
      {{"--value", "--help", "--value", "last"}, "ok", "- last"},  // a value is never an option
      {{"", "-"}, "unknown option -", "- - "},  // "" is an operand, "-" an option
      {{"--", "--flag", "-x"}, "ok", "- - --flag -x"},
      {{"--", "--help"}, "ok", "- - --help"},
      {{"--", "a", "--"}, "ok", "- - a --"},
      {{"--flag", "--help", "--bogus", "--value"}, "help", "flag -"},
      {{"a", "--version", "b", "c", "d"}, "version", "- - a"},
      {{"--bogus", "--help"}, "unknown option --bogus", "- -"},
      {{"a", "b", "--flag=1"}, "unknown option --flag=1", "- - a b"},
      {{"a", "b", "c"}, "unexpected argument c", "- - a b"},
      {{"--", "a", "b", "--help"}, "unexpected argument --help", "- - a b"},
      {{"--flag", "--value"}, "no value given for --value", "flag -"},
      {{"--value", "bad", "--help"}, "--value refuses bad", "- -"},
  };
  for (const auto& c : cases) {
    // A failing case is shown with its words.
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const Read read = readWords(c.words);
    EXPECT_EQ(read.status, c.status);
    EXPECT_EQ(read.options, c.options);
  }
}

}  // namespace
}  // namespace tulkan
