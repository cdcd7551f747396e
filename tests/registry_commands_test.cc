/*
 * Tests `tulkan list` and `tulkan check` against the daemon that the fixture's TestManager runs.
 * Each test starts echo hosts through startEcho, runs the tool through tulkan(), and compares
 * stdout, stderr and exit status as one ExpectedRun. Each host writes the interface queries it
 * receives to a log in the manager's folder, and the tests read those logs to count what the tool
 * sent to each host.
 */
#include <gtest/gtest.h>

#include "testing/processes.h"

namespace tulkan::testing {
namespace {

class RegistryCommandsTest : public ::testing::Test {
 protected:
  // Host logs sit in the manager's own folder, so each test reads the logs of its own hosts only.
  std::string logPath(const std::string& name) const { return manager_.folder() + "/" + name; }

  TestManager manager_;
};

TEST_F(RegistryCommandsTest, ListWithoutServicesPrintsOnlyTheHeader) {
  EXPECT_EQ(manager_.tulkan({"list"}), (ExpectedRun{"Found 0 services:\n", "", 0}));
}

TEST_F(RegistryCommandsTest, ListShowsEveryServiceOfEveryHostWithOneQueryEach) {
  ASSERT_GT(
      manager_.startEcho({"--log", logPath("first.log"), "beta", "alpha=demo.IAlpha", "blank="}),
      0);
  ASSERT_GT(
      manager_.startEcho({"--log", logPath("second.log"), "--query-status", "5", "gamma", "Alpha"}),
      0);
  // Names from both hosts merge into one list in code-unit order, so "Alpha" comes before "alpha".
  const std::string expected =
      "Found 5 services:\n"
      "0\tAlpha: []\n"
      "1\talpha: [demo.IAlpha]\n"
      "2\tbeta: [tulkan.IEcho]\n"
      "3\tblank: []\n"
      "4\tgamma: []\n";
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"list"}, {"list", "extra", "words"}}) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    EXPECT_EQ(manager_.tulkan(arguments), (ExpectedRun{expected, "", 0}));
  }
  // Each list run queries every name at its host once, and list ran twice above, so each log holds
  // its round twice.
  const std::string firstRound =
      echoQueryLine("alpha") + echoQueryLine("beta") + echoQueryLine("blank");
  const std::string secondRound = echoQueryLine("Alpha") + echoQueryLine("gamma");
  EXPECT_EQ(readFile(logPath("first.log")), firstRound + firstRound);
  EXPECT_EQ(readFile(logPath("second.log")), secondRound + secondRound);
}

TEST_F(RegistryCommandsTest, ListPrintsAQuestionMarkForEachUnitBeyondAscii) {
  // "é" is one unit, U+1F600 and U+1D11E are two units each.
  ASSERT_GT(manager_.startEcho({"caf\xc3\xa9=d\xc3\xa9j\xc3\xa0.\xf0\x9f\x98\x80",
                                "\xf0\x9d\x84\x9e"
                                "clef"}),
            0);
  EXPECT_EQ(
      manager_.tulkan({"list"}),
      (ExpectedRun{"Found 2 services:\n0\tcaf?: [d?j?.??]\n1\t??clef: [tulkan.IEcho]\n", "", 0}));
}

TEST_F(RegistryCommandsTest, CheckSaysWhetherANameIsRegisteredAndSendsNothingToIt) {
  ASSERT_GT(manager_.startEcho({"--log", logPath("echo.log"), "alpha", "caf\xc3\xa9"}), 0);
  struct CheckCase {
    std::vector<std::string> arguments;
    std::string out;
    std::string err;
    int status;
  };
  // Names match case-sensitively, and extra words are ignored; only a missing name gives usage and
  // status 10.
  const CheckCase cases[] = {
      {{"check", "alpha"}, "Service alpha: found\n", "", 0},
      {{"check", "alpha", "extra", "words"}, "Service alpha: found\n", "", 0},
      {{"check", "missing"}, "Service missing: not found\n", "", 0},
      {{"check", "ALPHA"}, "Service ALPHA: not found\n", "", 0},
      {{"check", "caf\xc3\xa9"}, "Service caf\xc3\xa9: found\n", "", 0},
      // Not UTF-8: the name is echoed as typed, not as it reads after conversion.
      {{"check", "caf\xe9"}, "Service caf\xe9: not found\n", "", 0},
      {{"check"}, kToolUsage, "tulkan: No service specified for check\n", 10},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    EXPECT_EQ(manager_.tulkan(c.arguments), (ExpectedRun{c.out, c.err, c.status}));
  }
  // The empty log shows that check, unlike list, never queried the host.
  EXPECT_EQ(readFile(logPath("echo.log")), "");
}

}  // namespace
}  // namespace tulkan::testing
