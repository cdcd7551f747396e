// Signals and peers that a hostile or careless local user can throw at the running programs: the
// daemon and tulkan-echo keep serving, and names that would garble a listing are refused.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/api/status.h"
#include "platform/api/string16.h"
#include "platform/internal/channel.h"
#include "testing/processes.h"
#include "testing/raw_frames.h"

namespace tulkan::testing {
namespace {

bool exists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

// A daemon started here rather than through TestManager, so that the test may stop it itself and
// look at what it leaves behind.
class DaemonSignalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Another user must reach the socket through the folder.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    daemon_ = startDetached({programPath("tulkand"), "--socket", socket_, "--daemonize"});
    ASSERT_GT(daemon_, 0);
    echo_ = startDetached({programPath("tulkan-echo"), "--daemonize", "svc"});
    ASSERT_GT(echo_, 0);
  }
  void TearDown() override {
    stopProcess(echo_, SIGTERM);
    stopProcess(daemon_, SIGTERM);
  }

  TempDir dir_;
  const std::string socket_ = dir_.path() + "/manager.sock";
  ScopedManagerPath managerPath_{socket_};
  pid_t daemon_ = -1;
  pid_t echo_ = -1;
};

TEST_F(DaemonSignalsTest, StraySignalsLeaveTheDaemonServingAndSigtermStillStopsIt) {
  for (const int signal : {SIGHUP, SIGUSR1, SIGUSR2, SIGPIPE}) {
    // A signal that ends a process does so before it runs any more of its own code once kill()
    // has returned: a daemon it ended cannot answer the listing below.
    ASSERT_EQ(::kill(daemon_, signal), 0);
    // Root runs the client as another user, as a hostile local user would be.
    EXPECT_EQ(run({programPath("tulkan"), "list"}, unprivilegedUid()),
              (ExpectedRun{.out = "Found 1 services:\n0\tsvc: [tulkan.IEcho]\n", .status = 0}))
        << strsignal(signal);
    EXPECT_TRUE(exists(socket_)) << strsignal(signal);
  }

  ASSERT_EQ(::kill(daemon_, SIGTERM), 0);
  ASSERT_TRUE(waitForExit(daemon_, 10));
  daemon_ = -1;
  EXPECT_FALSE(exists(socket_));
}

// tulkan-echo logging into a FIFO whose reader goes away drops the lines and keeps answering.
TEST(EchoLogTest, EchoOutlivesTheReaderOfItsLog) {
  TestManager manager;
  const std::string fifo = manager.folder() + "/calls";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Open before echo starts, so that echo's open for writing finds a reader and does not block.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const pid_t echo = manager.startEcho({"--log", fifo, "svc"});
  ASSERT_GT(echo, 0);

  const RunResult first = manager.tulkan({"call", "svc", "1", "i32", "7"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out.rfind("Result: Parcel(36 bytes)\n", 0), 0u) << first.out;
  // The line was written before the reply went out.
  char logged[4096];
  const ssize_t got = ::read(reader, logged, sizeof logged);
  ASSERT_GT(got, 0) << errno;
  EXPECT_NE(std::string(logged, static_cast<size_t>(got)).find("svc 1 0 "), std::string::npos);
  ::close(reader);

  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(manager.tulkan({"call", "svc", "1", "i32", "7"}),
              (ExpectedRun{.out = first.out, .status = 0}))
        << i;
  }
  EXPECT_EQ(::kill(echo, 0), 0);
}

// Names with control units would rewrite a terminal or forge lines in `tulkan list`.
TEST(ServiceNameTest, NamesWithControlUnitsAreRefused) {
  TestManager manager;
  Channel channel(testing::connectedTo(manager.socketPath()));
  const std::u16string cases[] = {u"evil\nsvc: [forged]", u"\x1b[2Jwiped", u"tab\there",
                                  u"delete\x7f"};
  for (const std::u16string& name : cases) {
    EXPECT_EQ(registerName(channel, String16(name)), kInvalidName) << name.size() << " units";
  }
  // Printable names, the outermost ASCII ones and others, still register.
  EXPECT_EQ(registerName(channel, String16(u" ~caf\u00e9")), kOk);
}

}  // namespace
}  // namespace tulkan::testing
