/*
 * Tests the daemon's command-line parsing and its fitting of connections to descriptors. Each case
 * goes through parse(), which builds an argv the way main receives one. It checks defaults, the
 * last value winning, --help and --version cutting the line short, the exact range and spelling of
 * limits, the message naming the faulty word, and the lowering or refusing of the connection
 * limit.
 */
#include "daemon/daemon_options.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "platform/api/status.h"

namespace tulkan {
namespace {

// Keeps the options together with the status code and message, so cases can compare exact errors.
// After a failure the options stay at their defaults.
struct Parsed {
  bool ok;
  DaemonOptions options;
  int32_t code;
  std::string error;
};

// The words are taken by value because argv points into them. The program name is put in first, as
// argv[0].
Parsed parse(std::vector<std::string> words) {
  words.insert(words.begin(), "tulkand");
  std::vector<char*> argv;
  // Every insert is done before this loop, so no later reallocation moves the strings that argv
  // points into.
  for (std::string& word : words) argv.push_back(word.data());
  // main's argv also ends with a null pointer at argv[argc].
  argv.push_back(nullptr);
  Parsed parsed;
  const Status status =
      parseDaemonOptions(static_cast<int>(words.size()), argv.data(), &parsed.options);
  parsed.ok = status.ok();
  parsed.code = status.code();
  parsed.error = status.message();
  return parsed;
}

// No words at all: every field keeps its default, and the limits are 2048 total and 256 per user.
TEST(DaemonOptionsTest, UsesDefaults) {
  const Parsed parsed = parse({});
  ASSERT_TRUE(parsed.ok) << parsed.error;
  EXPECT_EQ(parsed.options.socketPath, "/run/tulkan/service-manager.sock");
  EXPECT_FALSE(parsed.options.daemonize);
  EXPECT_EQ(parsed.options.limits.maxConnections, 2048u);
  EXPECT_EQ(parsed.options.limits.maxConnectionsPerUser, 256u);
  EXPECT_FALSE(parsed.options.maxConnectionsGiven);
  EXPECT_FALSE(parsed.options.showHelp);
  EXPECT_FALSE(parsed.options.showVersion);
}

TEST(DaemonOptionsTest, ReadsEveryOption) {
  // The options come in mixed order, and --socket is given twice.
  const Parsed parsed = parse({"--max-connections-per-user", "7", "--socket", "/tmp/x.sock",
                               "--daemonize", "--max-connections", "99", "--socket", "last.sock"});
  ASSERT_TRUE(parsed.ok) << parsed.error;
  EXPECT_EQ(parsed.options.socketPath, "last.sock");  // the last one given counts
  EXPECT_TRUE(parsed.options.daemonize);
  EXPECT_EQ(parsed.options.limits.maxConnections, 99u);
  EXPECT_EQ(parsed.options.limits.maxConnectionsPerUser, 7u);
  EXPECT_TRUE(parsed.options.maxConnectionsGiven);
  EXPECT_FALSE(parsed.options.showHelp);
  EXPECT_FALSE(parsed.options.showVersion);

  // Only --max-connections counts as the total given.
  const Parsed perUser = parse({"--max-connections-per-user", "3"});
  ASSERT_TRUE(perUser.ok) << perUser.error;
  EXPECT_FALSE(perUser.options.maxConnectionsGiven);
  EXPECT_EQ(perUser.options.limits.maxConnections, 2048u);

  EXPECT_TRUE(parse({"--daemonize", "--"}).ok);  // "--" may end the options
}

TEST(DaemonOptionsTest, HelpAndVersionEndTheCommandLine) {
  // The --bogus and the --socket without a value that follow --help are never read, so they cause
  // no failure.
  const Parsed help = parse({"--daemonize", "--help", "--bogus", "--socket"});
  ASSERT_TRUE(help.ok) << help.error;
  EXPECT_TRUE(help.options.showHelp);
  EXPECT_FALSE(help.options.showVersion);

  // Outside --version, "0" would be refused as a limit.
  const Parsed version = parse({"--version", "--max-connections", "0"});
  ASSERT_TRUE(version.ok) << version.error;
  EXPECT_TRUE(version.options.showVersion);
  EXPECT_FALSE(version.options.showHelp);

  // A fault before them still counts, and a value is never taken for them.
  const Parsed late = parse({"--bogus", "--help"});
  EXPECT_FALSE(late.ok);
  EXPECT_EQ(late.error, "unknown option --bogus");
  // --socket takes the next word as its value even when that word looks like an option.
  const Parsed value = parse({"--socket", "--version"});
  ASSERT_TRUE(value.ok) << value.error;
  EXPECT_EQ(value.options.socketPath, "--version");
  EXPECT_FALSE(value.options.showVersion);

  // The build gives the project's version; an empty one would print "tulkand ".
  EXPECT_TRUE(std::regex_match(kDaemonVersion, std::regex("tulkand [0-9]+\\.[0-9]+\\.[0-9]+")))
      << kDaemonVersion;
}

TEST(DaemonOptionsTest, TakesLimitsFromOneToAMillion) {
  // Both options are built by limitOption, so they share one table of cases.
  for (const std::string option : {"--max-connections", "--max-connections-per-user"}) {
    const struct {
      std::string word;
      size_t value;  // 0: refused
    } cases[] = {
        {"1", 1},
        {"1000000", 1000000},
        {"0001000000", 1000000},
        {"0", 0},
        {"000", 0},
        {"1000001", 0},
        {"18446744073709551617", 0},  // past 2^64: must not wrap around to 1
        {"", 0},
        {"-1", 0},
        {"+5", 0},
        {" 5", 0},
        {"5 ", 0},
        {"12x", 0},
        {"0x10", 0},
        {"many", 0},
    };
    // Leading zeros are accepted ("0001000000" is 1000000). Signs, spaces, hex, trailing text, the
    // empty word and anything above 1000000 are refused with the same message.
    for (const auto& c : cases) {
      const Parsed parsed = parse({option, c.word});
      if (c.value == 0) {
        EXPECT_FALSE(parsed.ok) << option << " " << c.word;
        EXPECT_EQ(parsed.error, option + " takes a number from 1 to 1000000, not " + c.word);
        continue;
      }
      ASSERT_TRUE(parsed.ok) << option << " " << c.word << ": " << parsed.error;
      const ServerLimits& limits = parsed.options.limits;
      // Only the field belonging to the option under test is checked.
      EXPECT_EQ(
          option == "--max-connections" ? limits.maxConnections : limits.maxConnectionsPerUser,
          c.value)
          << option << " " << c.word;
    }
  }
}

TEST(DaemonOptionsTest, NamesTheWordAtFault) {
  // Each fault must give kInvalidName and exactly this message. After --daemonize, an empty word
  // is an operand without --check-policy, so the message ends with the empty name.
  const struct {
    std::vector<std::string> words;
    std::string error;
  } cases[] = {
      {{"--socket"}, "no value given for --socket"},
      {{"--daemonize", "--max-connections"}, "no value given for --max-connections"},
      {{"--max-connections-per-user"}, "no value given for --max-connections-per-user"},
      {{"--bogus"}, "unknown option --bogus"},
      {{"--socket", "a.sock", "extra"}, "unexpected argument extra"},
      {{"-h"}, "unknown option -h"},
      {{"--help=yes"}, "unknown option --help=yes"},
      {{"--daemonize", ""}, "unexpected argument "},
  };
  for (const auto& c : cases) {
    const Parsed parsed = parse(c.words);
    EXPECT_FALSE(parsed.ok) << c.error;
    EXPECT_EQ(parsed.code, kInvalidName) << c.error;
    EXPECT_EQ(parsed.error, c.error);
  }
}

TEST(DaemonOptionsTest, FitsTheConnectionsInTheDescriptors) {
  // 64 descriptors are kept for the daemon itself and each client may take two: 264 fit 100.
  const rlim_t descriptors = 264;
  ASSERT_EQ(connectionsWithin(descriptors), 100u);

  // 100 is exactly what fits, so it stays unchanged.
  DaemonOptions within = parse({"--max-connections", "100"}).options;
  const Status fits = fitConnectionsToDescriptors(descriptors, &within);
  EXPECT_TRUE(fits.ok()) << fits.message();
  EXPECT_EQ(within.limits.maxConnections, 100u);

  // A limit given beyond them is refused with the numbers, not lowered behind the user's back.
  DaemonOptions beyond = parse({"--max-connections", "101"}).options;
  const Status refused = fitConnectionsToDescriptors(descriptors, &beyond);
  EXPECT_EQ(refused.code(), kInvalidName);
  EXPECT_EQ(refused.message(),
            "--max-connections 101 needs more descriptors than the 264 allowed: at most 100");
  // After the refusal, the options still hold 101, which shows they were left alone.
  EXPECT_EQ(beyond.limits.maxConnections, 101u);

  // The default is lowered to what fits, and kept when more fit; the per-user limit stays.
  DaemonOptions lowered = parse({"--max-connections-per-user", "300"}).options;
  const Status lowering = fitConnectionsToDescriptors(descriptors, &lowered);
  EXPECT_TRUE(lowering.ok()) << lowering.message();
  EXPECT_EQ(lowered.limits.maxConnections, 100u);
  EXPECT_EQ(lowered.limits.maxConnectionsPerUser, 300u);
  // With RLIM_INFINITY, any limit fits.
  DaemonOptions unlimited = parse({}).options;
  const Status keeping = fitConnectionsToDescriptors(RLIM_INFINITY, &unlimited);
  EXPECT_TRUE(keeping.ok()) << keeping.message();
  EXPECT_EQ(unlimited.limits.maxConnections, 2048u);
}

}  // namespace
}  // namespace tulkan
