// Hosting processes outlive a restart of the service manager: they connect to the new daemon,
// register their names again and keep their objects' state, serving their clients meanwhile. A
// name that another process took meanwhile is reported, never dropped in silence.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/api/binder.h"
#include "platform/api/service_host.h"
#include "testing/processes.h"

namespace tulkan::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A hang guard on each line or end awaited from a host: far beyond what any step takes.
constexpr int kGuardSeconds = 30;

// Stops a child of the test (SIGSTOP) and waits until it is stopped. Returns false when it is not.
bool freeze(pid_t pid) {
  if (pid <= 0 || ::kill(pid, SIGSTOP) < 0) return false;
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid, &status, WUNTRACED)) < 0 && errno == EINTR) {
  }
  return got == pid && WIFSTOPPED(status);
}

// Writes a line on standard output, where the test reads it from the BackgroundProgram.
void report(const std::string& line) {
  const std::string text = line + "\n";
  [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
}

class Answering : public HostedObject {
 public:
  Answering() : HostedObject(String16("test.IRestart")) {}

 protected:
  int32_t onRequest(const Credentials&, uint32_t, Parcel&, Parcel&, uint32_t) override {
    return kOk;
  }
};

// The body of a BackgroundProgram that hosts an object under each name through the platform's
// ServiceHost, with the given policy. It reports "ready" once the names are registered, then, when
// serve() returns, "serve STATUS lost NAME STATUS..." with what lostNames() gives; it then serves
// again, with the names it holds, until the test ends it.
std::function<void()> libraryHost(const std::vector<std::string>& names,
                                  const ReconnectPolicy& policy) {
  return [names, policy] {
    sp<ServiceHost> host;
    if (!ServiceHost::connect(&host).ok()) ::_exit(2);
    host->setReconnectPolicy(policy);
    for (const std::string& name : names) {
      if (host->registerService(String16(name.c_str()), makeShared<Answering>()) != kOk) {
        ::_exit(2);
      }
    }
    report("ready");
    const int32_t status = host->serve().code();
    std::string line = "serve " + std::to_string(status) + " lost";
    for (const ServiceHost::LostName& lost : host->lostNames()) {
      for (const std::string& name : names) {
        if (String16(name.c_str()) == lost.name)
          line += " " + name + " " + std::to_string(lost.status);
      }
    }
    report(line);
    // Serving again goes on with the names kept.
    if (status != kDeadPeer) (void)host->serve();
    ::pause();
  };
}

// Runs tulkan list until it prints expected, for up to 10 seconds. *took says how long it took
// after the call.
bool listedWithin(TestManager& manager, const std::string& expected, Clock::duration* took) {
  const Clock::time_point start = Clock::now();
  std::string last;
  while (Clock::now() - start < std::chrono::seconds(10)) {
    last = manager.tulkan({"list"}).out;
    if (last == expected) {
      *took = Clock::now() - start;
      return true;
    }
  }
  ADD_FAILURE() << "still listed after 10 seconds:\n" << last;
  return false;
}

long long millis(Clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

// The programs that host services, restarted under as a supervisor would (SIGTERM) and as a crash
// would (SIGKILL): they are listed again, answer through the new daemon, and keep their state.
TEST(DaemonRestartTest, HostsAreListedAgainWithTheirState) {
  TestManager manager;
  ASSERT_GT(manager.startEcho({"echo.a", "echo.b=demo.IB"}), 0);
  ASSERT_GT(manager.startService("tulkan-settings", {"example.settings"}), 0);
  const std::string listing =
      "Found 3 services:\n0\techo.a: [tulkan.IEcho]\n1\techo.b: [demo.IB]\n"
      "2\texample.settings: [tulkan.ISettings]\n";
  ASSERT_EQ(manager.tulkan({"list"}).out, listing);

  // Each round sets a value before the restart and reads it back after it: found 1, the value.
  const struct {
    int signal;
    std::string colour;
    std::string reply;
  } rounds[] = {
      {SIGTERM, "blue",
       "Result: Parcel(20 bytes)\n"
       "  0x00000000: 00000001 00000004 006c0062 00650075 '........b.l.u.e.'\n"
       "  0x00000010: 00000000                            '....'\n"},
      {SIGKILL, "red",
       "Result: Parcel(16 bytes)\n"
       "  0x00000000: 00000001 00000003 00650072 00000064 '........r.e.d...'\n"},
  };
  // The echo's interface name, then the integer 42 (0x2a).
  const std::string echoed =
      "Result: Parcel(24 bytes)\n"
      "  0x00000000: 00000007 00650064 006f006d 0049002e '....d.e.m.o...I.'\n"
      "  0x00000010: 00000042 0000002a                   'B...*...'\n";
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.signal);
    EXPECT_EQ(
        manager.tulkan({"call", "example.settings", "2", "s16", "colour", "s16", round.colour}).out,
        "Result: Parcel(0 bytes)\n");

    ASSERT_GT(manager.restartDaemon(round.signal), 0);
    Clock::duration took{};
    ASSERT_TRUE(listedWithin(manager, listing, &took));
    std::cout << "[ relisted ] after signal " << round.signal << " in " << millis(took)
              << " ms after the new daemon started\n";
    RecordProperty("relisted_ms_after_signal_" + std::to_string(round.signal), millis(took));

    EXPECT_EQ(manager.tulkan({"call", "example.settings", "1", "s16", "colour"}).out, round.reply);
    EXPECT_EQ(manager.tulkan({"call", "echo.b", "5", "i32", "42"}).out, echoed);
  }
}

// A reference found before the restart keeps working while the daemon is away, since it talks to
// the host directly, and after the new daemon starts.
TEST(DaemonRestartTest, AReferenceKeepsWorkingWhileTheDaemonIsAway) {
  TestManager manager;
  ASSERT_GT(manager.startEcho({"held"}), 0);
  const sp<ServiceManager> before = defaultServiceManager();
  ASSERT_NE(before, nullptr);
  const sp<IBinder> held = before->findService(String16("held"));
  ASSERT_NE(held, nullptr);

  int32_t value = 0;
  // Each call sends a new number and must get the same bytes back.
  const auto callsBack = [&held, &value] {
    Parcel data;
    Parcel reply;
    data.writeInt32(++value);
    return held->sendTransaction(7, data, reply, 0) == kOk && reply.bytes() == data.bytes();
  };
  EXPECT_TRUE(callsBack());
  for (int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal);
    manager.stopDaemon(signal);
    EXPECT_EQ(defaultServiceManager(), nullptr);  // there is no daemon
    EXPECT_TRUE(callsBack());
    EXPECT_TRUE(callsBack());

    ASSERT_GT(manager.startNewDaemon(), 0);
    Clock::duration took{};
    ASSERT_TRUE(listedWithin(manager, "Found 1 services:\n0\theld: [tulkan.IEcho]\n", &took));
    EXPECT_TRUE(callsBack());
    // A reference found through the new daemon reaches the same host.
    const sp<ServiceManager> after = defaultServiceManager();
    ASSERT_NE(after, nullptr);
    const sp<IBinder> found = after->findService(String16("held"));
    ASSERT_NE(found, nullptr);
    Parcel data;
    Parcel reply;
    data.writeInt32(99);
    EXPECT_EQ(found->sendTransaction(1, data, reply, 0), kOk);
    EXPECT_EQ(reply.bytes(), data.bytes());
  }
}

// The ordering that makes a name taken, without a race: the host is stopped while the daemon
// restarts and a rival registers the name, then let go.
class TakenNameTest : public ::testing::Test {
 protected:
  // Freezes host, restarts the daemon, starts a rival echo holding name, thaws host.
  void takeWhileFrozen(pid_t host, const std::string& name) {
    ASSERT_TRUE(freeze(host));
    ASSERT_GT(manager_.restartDaemon(SIGTERM), 0);
    ASSERT_GT(manager_.startEcho({name + "=rival.IRival"}), 0);
    ::kill(host, SIGCONT);
  }

  TestManager manager_;
};

TEST_F(TakenNameTest, EchoExitsWithTheRegistrationMessage) {
  BackgroundProgram echo({programPath("tulkan-echo"), "kept", "contested"});
  Clock::duration took{};
  ASSERT_TRUE(listedWithin(
      manager_, "Found 2 services:\n0\tcontested: [tulkan.IEcho]\n1\tkept: [tulkan.IEcho]\n",
      &took));
  ASSERT_NO_FATAL_FAILURE(takeWhileFrozen(echo.pid(), "contested"));

  EXPECT_EQ(echo.finish(kGuardSeconds),
            (ExpectedRun{.err = "tulkan-echo: cannot register contested: name already registered\n",
                         .status = 1}));
  EXPECT_EQ(manager_.tulkan({"list"}).out, "Found 1 services:\n0\tcontested: [rival.IRival]\n");
}

// Through the library: serve() registers again every name it can, then returns the refusal and
// says which name was lost; the other names stay registered.
TEST_F(TakenNameTest, ServeReturnsTheRefusalAfterRegisteringTheRest) {
  BackgroundProgram host(libraryHost({"first", "taken", "last"}, ReconnectPolicy()));
  ASSERT_EQ(host.nextLine(kGuardSeconds), "ready");
  ASSERT_NO_FATAL_FAILURE(takeWhileFrozen(host.pid(), "taken"));

  EXPECT_EQ(host.nextLine(kGuardSeconds), "serve -17 lost taken -17");
  EXPECT_EQ(manager_.tulkan({"list"}).out,
            "Found 3 services:\n0\tfirst: [test.IRestart]\n1\tlast: [test.IRestart]\n"
            "2\ttaken: [rival.IRival]\n");
}

// When no daemon comes back before the policy gives up, serve() returns kDeadPeer as it did before
// hosts reconnected, and a policy that gives up at once does so at the first loss.
TEST(DaemonRestartGiveUpTest, ServeReturnsDeadPeerWhenNoDaemonComesBack) {
  ReconnectPolicy brief;
  brief.firstRetry = std::chrono::milliseconds(10);
  brief.maxRetry = std::chrono::milliseconds(40);
  brief.giveUpAfter = std::chrono::milliseconds(300);
  ReconnectPolicy never;
  never.giveUpAfter = std::chrono::milliseconds(0);
  for (const ReconnectPolicy& policy : {brief, never}) {
    SCOPED_TRACE(policy.giveUpAfter.count());
    TestManager manager;
    BackgroundProgram host(libraryHost({"brief"}, policy));
    ASSERT_EQ(host.nextLine(kGuardSeconds), "ready");
    manager.stopDaemon(SIGTERM);
    EXPECT_EQ(host.nextLine(kGuardSeconds), "serve -32 lost");
  }
}

}  // namespace
}  // namespace tulkan::testing

namespace tulkan::testing {
namespace {

// A listening socket held by the test, as the system's service manager holds one for a
// socket-activated daemon, and a tulkand started on it (descriptor 3, LISTEN_PID, LISTEN_FDS).
class ActivatedDaemon {
 public:
  explicit ActivatedDaemon(int listener) {
    pid_ = ::fork();
    if (pid_ == 0) {
      // dup2 onto itself would keep close-on-exec: the descriptor must be open in the daemon.
      const int kept = listener == 3 ? ::fcntl(3, F_SETFD, 0) : ::dup2(listener, 3);
      if (kept < 0) ::_exit(126);
      ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
      ::setenv("LISTEN_FDS", "1", 1);
      const std::string path = programPath("tulkand");
      ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~ActivatedDaemon() { stop(SIGTERM); }
  ActivatedDaemon(const ActivatedDaemon&) = delete;
  ActivatedDaemon& operator=(const ActivatedDaemon&) = delete;

  void stop(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Under socket activation the socket outlives the daemon: a client that retries never finds the
// manager missing (status 20), and finds the service again once its host registered again.
TEST(SocketActivatedRestartTest, IsInvisibleToAClientThatRetries) {
  TempDir dir;
  const std::string path = dir.path() + "/activated.sock";
  const ScopedManagerPath managerPath(path);
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), SOMAXCONN), 0);

  auto daemon = std::make_unique<ActivatedDaemon>(listener.get());
  const pid_t echo = startDetached({programPath("tulkan-echo"), "--daemonize", "svc"});
  ASSERT_GT(echo, 0);
  const auto retriedUntilFound = [] {
    RunResult last;
    for (int attempt = 0; attempt < 2000; ++attempt) {
      last = run({programPath("tulkan"), "check", "svc"});
      // The manager never seems to be missing: each run completes.
      EXPECT_EQ(last.status, 0) << last.err;
      if (last.status != 0 || last.out == "Service svc: found\n") break;
    }
    return last.out;
  };
  EXPECT_EQ(retriedUntilFound(), "Service svc: found\n");
  for (int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal);
    daemon->stop(signal);
    daemon = std::make_unique<ActivatedDaemon>(listener.get());
    EXPECT_EQ(retriedUntilFound(), "Service svc: found\n");
  }
  daemon.reset();
  stopProcess(echo, SIGKILL);
}

}  // namespace
}  // namespace tulkan::testing
