/*
 * Tests parseEchoOptions by building argv from word lists. The cases cover defaults, options mixed
 * with names, "--" ending the options, and --help and --version cutting the line short. Other
 * cases check which word an error names and that a failed parse leaves the given options
 * unchanged.
 */
#include "services/echo/echo_options.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace tulkan {
namespace {

struct Parsed {
  bool ok;
  EchoOptions options;
  std::string error;
};

// Parses words as the arguments after the program's name, into options as given.
Parsed parse(std::vector<std::string> words, EchoOptions options = EchoOptions()) {
  // parseEchoOptions reads argv as main gets it, so the program's name is put first and a trailing
  // null stands at argv[argc].
  words.insert(words.begin(), "tulkan-echo");
  std::vector<char*> argv;
  // argv points into the words' own storage, which the by-value words keeps alive for the whole
  // call.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  Parsed parsed;
  // The given options are put in place first so that a test can check they survive a failure.
  parsed.options = std::move(options);
  const Status status =
      parseEchoOptions(static_cast<int>(words.size()), argv.data(), &parsed.options);
  parsed.ok = status.ok();
  parsed.error = status.message();
  return parsed;
}

std::vector<std::string> services(const EchoOptions& options) {
  std::vector<std::string> pairs;
  for (const auto& service : options.services) {
    // Joining name and interface with '|' lets a whole list be compared at once; "empty|" shows an
    // empty interface.
    pairs.push_back(service.name + "|" + service.interfaceName);
  }
  return pairs;
}

TEST(EchoOptionsTest, UsesDefaults) {
  const Parsed parsed = parse({"echo"});
  ASSERT_TRUE(parsed.ok) << parsed.error;
  EXPECT_EQ(parsed.options.logPath, "");
  EXPECT_EQ(parsed.options.queryStatus, 0);
  EXPECT_EQ(parsed.options.exitOnCode, std::nullopt);
  EXPECT_FALSE(parsed.options.daemonize);
  EXPECT_EQ(services(parsed.options), std::vector<std::string>{"echo|tulkan.IEcho"});
}

TEST(EchoOptionsTest, ReadsOptionsAndNames) {
  const Parsed parsed =
      parse({"--log", "/tmp/echo.log", "--query-status", "-2147483648", "--exit-on", "4294967295",
             "--daemonize", "plain", "a=b=c", "empty=", "=iface", "x.y=my.IFace"});
  ASSERT_TRUE(parsed.ok) << parsed.error;
  EXPECT_EQ(parsed.options.logPath, "/tmp/echo.log");
  EXPECT_EQ(parsed.options.queryStatus, INT32_MIN);
  EXPECT_EQ(parsed.options.exitOnCode, 4294967295u);
  EXPECT_TRUE(parsed.options.daemonize);
  EXPECT_EQ(services(parsed.options),
            (std::vector<std::string>{"plain|tulkan.IEcho", "a|b=c", "empty|", "|iface",
                                      "x.y|my.IFace"}));
}

TEST(EchoOptionsTest, EndsOptionsAtDoubleDashOnly) {
  // "--" ends the options; a name does not.
  const Parsed parsed = parse({"--", "--log", "name", "--daemonize"});
  ASSERT_TRUE(parsed.ok) << parsed.error;
  EXPECT_EQ(parsed.options.logPath, "");
  EXPECT_FALSE(parsed.options.daemonize);
  EXPECT_EQ(services(parsed.options),
            (std::vector<std::string>{"--log|tulkan.IEcho", "name|tulkan.IEcho",
                                      "--daemonize|tulkan.IEcho"}));

  // A word beginning with '-' after a name is still an option, so a lone "-" fails as unknown even
  // after "--exit-on 3" was read.
  const Parsed named = parse({"name", "--exit-on", "3", "-"});
  EXPECT_FALSE(named.ok);
  EXPECT_EQ(named.error, "unknown option -");
}

TEST(EchoOptionsTest, HelpAndVersionNeedNoName) {
  // Words after --help are not read, so the "--bogus" following it is no error.
  const Parsed help = parse({"--daemonize", "--help", "--bogus"});
  ASSERT_TRUE(help.ok) << help.error;
  EXPECT_TRUE(help.options.showHelp);
  EXPECT_FALSE(help.options.showVersion);
  EXPECT_TRUE(help.options.services.empty());

  const Parsed version = parse({"--version", "name"});
  ASSERT_TRUE(version.ok) << version.error;
  EXPECT_TRUE(version.options.showVersion);
  EXPECT_FALSE(version.options.showHelp);
  EXPECT_TRUE(version.options.services.empty());

  // After "--", and as an option's value, they are plain words.
  const Parsed named = parse({"--", "name", "--help"});
  ASSERT_TRUE(named.ok) << named.error;
  EXPECT_FALSE(named.options.showHelp);
  EXPECT_EQ(services(named.options),
            (std::vector<std::string>{"name|tulkan.IEcho", "--help|tulkan.IEcho"}));
  const Parsed ended = parse({"--", "--version"});
  ASSERT_TRUE(ended.ok) << ended.error;
  EXPECT_FALSE(ended.options.showVersion);
  // As the value of --log, "--help" is taken as a file name, and "name" then becomes the service.
  const Parsed logged = parse({"--log", "--help", "name"});
  ASSERT_TRUE(logged.ok) << logged.error;
  EXPECT_FALSE(logged.options.showHelp);
  EXPECT_EQ(logged.options.logPath, "--help");

  // The line is read in order, so an unknown option placed before --help already fails.
  const Parsed late = parse({"--bogus", "--help"});
  EXPECT_FALSE(late.ok);
  EXPECT_EQ(late.error, "unknown option --bogus");

  // Checks only that kEchoVersion has the form "tulkan-echo X.Y.Z", whatever version the build
  // defines.
  EXPECT_TRUE(std::regex_match(kEchoVersion, std::regex("tulkan-echo [0-9]+\\.[0-9]+\\.[0-9]+")))
      << kEchoVersion;
}

TEST(EchoOptionsTest, NamesTheWordAtFault) {
  const struct {
    std::vector<std::string> words;
    std::string named;
  } cases[] = {
      {{"--log"}, "--log"},
      {{"--query-status"}, "--query-status"},
      {{"--exit-on"}, "--exit-on"},
      {{"--daemonize", "--log"}, "--log"},
      {{"--query-status", "abc", "s"}, "abc"},
      {{"--query-status", "2147483648", "s"}, "2147483648"},
      {{"--query-status", "", "s"}, "--query-status"},
      {{"--exit-on", "-1", "s"}, "-1"},
      {{"--exit-on", "4294967296", "s"}, "4294967296"},
      {{"--exit-on", "12x", "s"}, "12x"},
      {{"--bogus", "s"}, "--bogus"},
      {{"--daemonize"}, "name"},
      {{}, "name"},
  };
  // Each case only needs the named word somewhere in the message. The cases with no name fail on
  // the name check, whose text contains "name". The loop below checks the exact text for a missing
  // value.
  for (const auto& c : cases) {
    const Parsed parsed = parse(c.words);
    EXPECT_FALSE(parsed.ok) << c.named;
    EXPECT_NE(parsed.error.find(c.named), std::string::npos) << parsed.error;
  }
  // Each option given as the last word, after --daemonize, must report exactly "no value given
  // for" followed by that option.
  for (const std::string option : {"--log", "--query-status", "--exit-on"}) {
    EXPECT_EQ(parse({"--daemonize", option}).error, "no value given for " + option);
  }
}

TEST(EchoOptionsTest, LeavesTheOptionsAloneOnFailure) {
  EchoOptions given;
  given.logPath = "kept.log";
  given.services.push_back({"kept", "kept.IFace"});
  // Parsing fails at "x" after --daemonize and --log were read, yet neither reaches the given
  // options.
  const Parsed parsed = parse({"--daemonize", "--log", "other.log", "--exit-on", "x", "s"}, given);
  EXPECT_FALSE(parsed.ok);
  EXPECT_EQ(parsed.options.logPath, "kept.log");
  EXPECT_FALSE(parsed.options.daemonize);
  EXPECT_EQ(parsed.options.exitOnCode, std::nullopt);
  EXPECT_EQ(services(parsed.options), std::vector<std::string>{"kept|kept.IFace"});
}

}  // namespace
}  // namespace tulkan
