/*
 * Runs the tulkan tool as a separate process and checks its exact standard output, standard error
 * and exit status together. It covers the listing of a live echo daemon, how options and command
 * words are parsed, and the lone message with status 20 when no service manager can be reached.
 * Each expectation is a whole ExpectedRun, so any extra output fails a case.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "testing/processes.h"

namespace tulkan::testing {
namespace {

// One expected run of the tool: the arguments after the program name, then the exact out, err and
// exit status.
struct EntryCase {
  std::vector<std::string> arguments;
  std::string out;
  std::string err;
  int status;
};

TEST(ToolEntryTest, ListsServicesOfARealDaemon) {
  TestManager manager;
  // Names are given out of order, yet the listing numbers them sorted; alpha carries the interface
  // after its equals sign, beta the default tulkan.IEcho.
  ASSERT_GT(manager.startEcho({"beta", "alpha=demo.IAlpha"}), 0);
  EXPECT_EQ(manager.tulkan({"list"}),
            (ExpectedRun{"Found 2 services:\n0\talpha: [demo.IAlpha]\n1\tbeta: [tulkan.IEcho]\n",
                         "", 0}));
}

TEST(ToolEntryTest, OptionsAndCommandWordsDecideOutputAndStatus) {
  TestManager manager;
  ASSERT_GT(manager.startEcho({"svc"}), 0);
  // An invalid option is reported under the full program path, while unknown commands use the bare
  // name "tulkan".
  const std::string badOption = programPath("tulkan") + ": invalid option -- 'x'\n";
  const EntryCase cases[] = {
      {{}, kToolUsage, "", 0},
      {{"-h"}, kToolUsage, "", 0},
      {{"-?"}, kToolUsage, "", 0},
      // A usage request wins over the command word: the command does not run.
      {{"-h", "list"}, kToolUsage, "", 0},
      {{"-?", "check", "svc"}, kToolUsage, "", 0},
      {{"-x"}, kToolUsage, badOption, 0},
      {{"-x", "list"}, kToolUsage, badOption, 0},
      {{"LIST"}, kToolUsage, "tulkan: Unknown command LIST\n", 10},
      {{"lists"}, kToolUsage, "tulkan: Unknown command lists\n", 10},
      // Options end at the command word: what follows belongs to the command.
      {{"list", "-h"}, "Found 1 services:\n0\tsvc: [tulkan.IEcho]\n", "", 0},
  };
  for (const EntryCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    EXPECT_EQ(manager.tulkan(c.arguments), (ExpectedRun{c.out, c.err, c.status}));
  }
}

// Leaves a socket file that nobody listens on, as a daemon that was killed does.
void makeStaleSocket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address is zeroed and at most size minus one bytes are copied, so sun_path stays
  // terminated; longer paths are cut short.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Binding creates the socket file; closing without listen leaves the file with no listener, so
  // connecting to it is refused.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

TEST(ToolEntryTest, WithoutAServiceManagerOnlyTheMessageAndStatus20) {
  TempDir dir;
  const std::string missing = dir.path() + "/missing.sock";
  const std::string stale = dir.path() + "/stale.sock";
  makeStaleSocket(stale);
  // A path with no file and a path whose file refuses connections must fail the same way.
  for (const std::string& path : {missing, stale}) {
    const ScopedManagerPath unreachable(path);
    // Even usage requests and bad options print only the manager message, so the manager is sought
    // before any argument is looked at.
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {}, {"-h"}, {"-x"}, {"list"}, {"check", "svc"}, {"LIST"}}) {
      SCOPED_TRACE(path + " " + ::testing::PrintToString(arguments));
      std::vector<std::string> argv = {programPath("tulkan")};
      argv.insert(argv.end(), arguments.begin(), arguments.end());
      EXPECT_EQ(run(argv),
                (ExpectedRun{"", "tulkan: Unable to get default service manager!\n", 20}));
    }
  }
}

}  // namespace
}  // namespace tulkan::testing
