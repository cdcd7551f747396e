// Faults around the tool: peers that die or misbehave in the middle of its work, and output that
// cannot be written. The tool must finish with the statuses it promises, never crash or hang.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include "platform/api/binder.h"
#include "platform/api/text_output.h"
#include "platform/internal/channel.h"
#include "platform/internal/protocol.h"
#include "platform/internal/transport.h"
#include "testing/processes.h"
#include "testing/raw_frames.h"

namespace tulkan::testing {
namespace {

constexpr char kRawInterface[] = "demo.IRaw";

std::string frameBytes(uint32_t type, int32_t status, const std::vector<uint8_t>& data,
                       size_t claimedSize) {
  return frameHeader(type, static_cast<uint32_t>(status), static_cast<uint32_t>(claimedSize))
      .append(data.begin(), data.end());
}

std::string replyBytes(int32_t status, const std::vector<uint8_t>& data) {
  return frameBytes(kReply, status, data, data.size());
}

std::string interfaceReply(const char* name = kRawInterface) {
  Parcel parcel;
  parcel.writeString16(String16(name));
  return replyBytes(kOk, parcel.bytes());
}

// What the tool prints after "Result: " for a reply of these bytes and this status.
std::string rendered(const std::vector<uint8_t>& bytes, int32_t status = kOk) {
  Parcel reply(bytes);
  reply.setTransactionStatus(status);
  StringTextOutput text;
  reply.print(text, 0);
  return text.text();
}

// Waits up to 10 seconds for a byte on fd.
bool byteArrives(int fd) {
  pollfd watched{fd, POLLIN, 0};
  char byte;
  return ::poll(&watched, 1, 10000) == 1 && ::read(fd, &byte, 1) == 1;
}

struct Pipe {
  Pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) == 0) {
      read.reset(ends[0]);
      write.reset(ends[1]);
    }
  }
  UniqueFd read;
  UniqueFd write;
};

// A hosting process forked from the test that speaks the wire format by hand: it registers each
// name through a raw channel (name i under handle i + 1) and answers every request on a client
// connection with the bytes `respond` returns for it, whatever they are. It keeps serving its
// clients when the manager goes away.
class ScriptedHost {
 public:
  using Responder = std::function<std::string(const Frame& request)>;

  ScriptedHost(const std::vector<std::string>& names, const Responder& respond)
      : process_(std::make_unique<BackgroundProgram>([&] { serve(names, respond); })),
        ready_(process_->nextLine() == "ready") {}

  bool ready() const { return ready_; }
  // Ends the host at once, with SIGKILL.
  void kill() { process_.reset(); }

 private:
  // Says "ready" on standard output once the names are registered.
  [[noreturn]] static void serve(const std::vector<std::string>& names, const Responder& respond) {
    Channel manager(testing::connectedTo(serviceManagerPath()));
    for (size_t i = 0; i < names.size(); ++i) {
      if (registerName(manager, String16(names[i].c_str()), static_cast<int32_t>(i + 1)) != kOk) {
        ::_exit(2);
      }
    }
    if (::write(STDOUT_FILENO, "ready\n", 6) != 6) ::_exit(2);
    struct Client {
      UniqueFd socket;
      FrameReader reader{false};
    };
    std::vector<std::unique_ptr<Client>> clients;
    bool managerOpen = true;
    for (;;) {
      std::vector<pollfd> watched = {{managerOpen ? manager.socket() : -1, POLLIN, 0}};
      for (const auto& client : clients) watched.push_back({client->socket.get(), POLLIN, 0});
      if (::poll(watched.data(), watched.size(), -1) < 0) ::_exit(3);
      for (size_t i = watched.size() - 1; i > 0; --i) {
        Client& client = *clients[i - 1];
        if (watched[i].revents == 0) continue;
        size_t received = 0;
        bool keep = client.reader.receiveFrom(client.socket.get(), &received).ok() && received > 0;
        Frame frame;
        while (keep && client.reader.takeFrame(&frame) == FrameReader::kFrameReady) {
          const std::string bytes = respond(frame);
          keep = ::send(client.socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                 static_cast<ssize_t>(bytes.size());
        }
        if (!keep) clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i - 1));
      }
      if (watched[0].revents == 0) continue;
      managerOpen = manager.receiveClients() == kOk;
      for (ClientSocket& client : manager.takeClients()) {
        clients.push_back(std::make_unique<Client>());
        clients.back()->socket = std::move(client.socket);
      }
    }
  }

  std::unique_ptr<BackgroundProgram> process_;
  bool ready_ = false;
};

constexpr char kCallTimeoutVariable[] = "TULKAN_CALL_TIMEOUT";

struct TimedRun {
  bool finished = false;  // before the guard ran out
  std::chrono::steady_clock::duration took{};
  RunResult result;
};

class FaultInjectionTest : public ::testing::Test {
 protected:
  // Runs tulkan as an unprivileged user on another thread, so that the test can act while the tool
  // waits.
  std::future<RunResult> startTool(std::vector<std::string> arguments) {
    return std::async(std::launch::async,
                      [this, arguments] { return manager_.tulkan(arguments, unprivilegedUid()); });
  }

  // Runs tulkan with TULKAN_CALL_TIMEOUT set to `seconds` while `host` holds a service that never
  // answers. A tool still waiting after 10 seconds (ten times the timeouts used here, far below
  // the default of 25) is freed by killing the host, and the run is reported as not finished.
  TimedRun runWithCallTimeout(ScriptedHost& host, const char* seconds,
                              std::vector<std::string> arguments) {
    TimedRun run;
    const ScopedVariable timeout(kCallTimeoutVariable, seconds);
    const auto start = std::chrono::steady_clock::now();
    auto tool = startTool(std::move(arguments));
    run.finished = tool.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    run.took = std::chrono::steady_clock::now() - start;
    if (!run.finished) host.kill();  // the tool then sees the service die
    run.result = tool.get();
    return run;
  }

  TestManager manager_;
};

TEST_F(FaultInjectionTest, ServiceKilledWhileACallWaitsShowsAsAFailedResult) {
  Pipe called;
  ScriptedHost host({"slow"}, [&](const Frame& request) {
    if (request.header.code == INTERFACE_QUERY_CODE) return interfaceReply();
    // Says it holds the call, then never answers.
    if (::write(called.write.get(), "c", 1) == 1) ::pause();
    return std::string();
  });
  ASSERT_TRUE(host.ready());
  auto tool = startTool({"call", "slow", "1", "i32", "5"});
  const bool held = byteArrives(called.read.get());
  host.kill();
  ASSERT_TRUE(held);
  EXPECT_EQ(tool.get(), (ExpectedRun{"Result: Parcel(0 bytes, error: service died)\n", "", 10}));
}

TEST_F(FaultInjectionTest, DaemonKilledWhileListRunsEndsItWithStatus20) {
  constexpr int kNames = 2000;
  constexpr int kAnsweredBeforeKill = 1000;
  std::vector<std::string> names;
  for (int i = 0; i < kNames; ++i) names.push_back("svc" + std::to_string(10000 + i));
  Pipe reached;
  Pipe resume;
  int queries = 0;
  ScriptedHost host(names, [&](const Frame&) {
    // The last query answered holds until the daemon is gone.
    if (++queries == kAnsweredBeforeKill && ::write(reached.write.get(), "q", 1) == 1) {
      byteArrives(resume.read.get());
    }
    return interfaceReply();
  });
  ASSERT_TRUE(host.ready());
  auto tool = startTool({"list"});
  const bool reachedKill = byteArrives(reached.read.get());
  if (reachedKill) stopProcess(manager_.daemonPid(), SIGKILL);
  ASSERT_EQ(::write(resume.write.get(), "r", 1), 1);
  ASSERT_TRUE(reachedKill);
  const RunResult result = tool.get();

  std::string expected = "Found " + std::to_string(kNames) + " services:\n";
  for (int i = 0; i < kAnsweredBeforeKill; ++i) {
    expected += std::to_string(i) + "\t" + names[i] + ": [" + kRawInterface + "]\n";
  }
  // The next lookup gets no answer: the names after it are not shown as services that are gone.
  EXPECT_EQ(result, (ExpectedRun{expected, "tulkan: the service manager went away\n", 20}));
}

// Looks the name up until it is there, for up to 10 seconds.
bool becomesRegistered(const std::string& name) {
  const sp<ServiceManager> manager = defaultServiceManager();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (manager != nullptr && std::chrono::steady_clock::now() < deadline) {
    if (manager->findService(String16(name.c_str())) != nullptr) return true;
  }
  return false;
}

// The echo outlives the daemon: it registers its name with the next one, which then refuses the
// name to a second echo.
TEST_F(FaultInjectionTest, EchoOutlivesTheDaemonAndHoldsItsNameWithTheNext) {
  for (int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal);
    const std::string name = "held" + std::to_string(signal);
    // In the foreground: a child of the test, killed when the round ends.
    const BackgroundProgram echo({programPath("tulkan-echo"), name});
    ASSERT_TRUE(becomesRegistered(name));
    ASSERT_GT(manager_.restartDaemon(signal), 0);
    ASSERT_TRUE(becomesRegistered(name));
    EXPECT_EQ(manager_.tulkan({"list"}).out,
              "Found 1 services:\n0\t" + name + ": [tulkan.IEcho]\n");

    EXPECT_EQ(
        run({programPath("tulkan-echo"), name}),
        (ExpectedRun{.err = "tulkan-echo: cannot register " + name + ": name already registered\n",
                     .status = 1}));
    EXPECT_EQ(manager_.tulkan({"call", name, "1", "i32", "42"}).status, 0);
  }
}

TEST_F(FaultInjectionTest, RepliesAtTheLimitOverItOrMalformedAreSurvived) {
  std::vector<uint8_t> full(kMaxParcelBytes);
  for (size_t i = 0; i < full.size(); ++i) full[i] = static_cast<uint8_t>(i * 7);
  const std::vector<uint8_t> odd = {'a', 'b', 'c', 'd', 'e'};
  // An interface name of 1000 units in a reply of 12 bytes.
  const std::vector<uint8_t> overrun = {0xe8, 0x03, 0, 0, 'x', 0, 'y', 0, 0, 0, 0, 0};
  struct RawCase {
    std::string name;
    std::string reply;  // to every call, the interface query excepted
    std::string out;
    std::string err;
    int status;
  };
  const RawCase cases[] = {
      {"full", replyBytes(kOk, full), "Result: " + rendered(full) + "\n", "", 0},
      // Only the header says 1 MiB + 4: the reader must refuse it before any data comes.
      {"over", frameBytes(kReply, kOk, {}, kMaxParcelBytes + 4),
       "Result: Parcel(0 bytes, error: parcel too large)\n", "", 10},
      {"odd", replyBytes(kOk, odd), "Result: " + rendered(odd) + "\n", "", 0},
      // A frame of type 9, which does not exist.
      {"malformed", frameBytes(9, kOk, odd, odd.size()),
       "Result: Parcel(0 bytes, error: malformed frame)\n", "", 10},
      {"overrun", "", "", "tulkan: Service overrun does not exist\n", 10},
  };
  std::vector<std::string> names;
  for (const RawCase& c : cases) names.push_back(c.name);
  ScriptedHost host(names, [&](const Frame& request) {
    const RawCase& c = cases[request.header.handle - 1];
    if (request.header.code != INTERFACE_QUERY_CODE) return c.reply;
    return c.name == "overrun" ? replyBytes(kOk, overrun) : interfaceReply();
  });
  ASSERT_TRUE(host.ready());

  for (const RawCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(manager_.tulkan({"call", c.name, "1"}), (ExpectedRun{c.out, c.err, c.status}));
  }
  EXPECT_EQ(
      manager_.tulkan({"list"}),
      (ExpectedRun{.out = "Found 5 services:\n0\tfull: [demo.IRaw]\n1\tmalformed: [demo.IRaw]\n"
                          "2\todd: [demo.IRaw]\n3\tover: [demo.IRaw]\n4\toverrun: []\n",
                   .status = 0}));
}

TEST_F(FaultInjectionTest, ErrorStatusesTheServiceAnsweredWithAreItsReply) {
  const std::vector<uint8_t> odd = {'a', 'b', 'c', 'd', 'e'};
  struct StatusCase {
    std::string name;
    int32_t status;
    std::vector<uint8_t> data;
  };
  const StatusCase cases[] = {
      {"refusing", kUnknownRequest, {}},
      {"seven", 7, odd},
      {"negative", -1000, {}},
  };
  std::vector<std::string> names;
  for (const StatusCase& c : cases) names.push_back(c.name);
  ScriptedHost host(names, [&](const Frame& request) {
    const StatusCase& c = cases[request.header.handle - 1];
    if (request.header.code == INTERFACE_QUERY_CODE) return interfaceReply();
    return replyBytes(c.status, c.data);
  });
  ASSERT_TRUE(host.ready());

  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(manager_.tulkan({"call", c.name, "1"}),
              (ExpectedRun{"Result: " + rendered(c.data, c.status) + "\n", "", 0}));
  }
}

TEST_F(FaultInjectionTest, CallThatGetsNoAnswerTimesOut) {
  ScriptedHost host({"stuck"}, [](const Frame& request) {
    // Answers the interface query, and nothing else.
    return request.header.code == INTERFACE_QUERY_CODE ? interfaceReply() : std::string();
  });
  ASSERT_TRUE(host.ready());
  using std::chrono::milliseconds;
  for (const auto& [seconds, least] :
       {std::pair{"1", milliseconds(1000)}, std::pair{"0.5", milliseconds(500)}}) {
    SCOPED_TRACE(seconds);
    const TimedRun run = runWithCallTimeout(host, seconds, {"call", "stuck", "1", "i32", "5"});
    ASSERT_TRUE(run.finished) << "still waiting after 10 s";
    EXPECT_GE(run.took, least);
    EXPECT_EQ(run.result, (ExpectedRun{"Result: Parcel(0 bytes, error: timed out)\n", "", 10}));
  }
}

TEST_F(FaultInjectionTest, ListShowsAServiceThatNeverAnswersWithoutItsInterface) {
  ASSERT_GT(manager_.startEcho({"alpha", "zulu"}), 0);
  ScriptedHost host({"stuck"}, [](const Frame&) { return std::string(); });
  ASSERT_TRUE(host.ready());
  const TimedRun run = runWithCallTimeout(host, "1", {"list"});
  ASSERT_TRUE(run.finished) << "still waiting after 10 s";
  EXPECT_GE(run.took, std::chrono::seconds(1));
  EXPECT_EQ(run.result, (ExpectedRun{"Found 3 services:\n0\talpha: [tulkan.IEcho]\n1\tstuck: []\n"
                                     "2\tzulu: [tulkan.IEcho]\n",
                                     "", 0}));
}

TEST_F(FaultInjectionTest, ManagerOrServiceThatStopsAnsweringIsToldFromOneThatIsMissing) {
  const pid_t echo = manager_.startEcho({"echo"});
  ASSERT_GT(echo, 0);
  const ScopedVariable timeout(kCallTimeoutVariable, "0.5");
  const std::string stalled = "tulkan: the service manager does not answer: timed out\n";
  const struct {
    bool daemonStopped;  // otherwise the echo's host is
    std::vector<std::string> arguments;
    std::string err;
    int status;
  } cases[] = {
      {true, {"check", "missing"}, stalled, 20},
      {true, {"list"}, stalled, 20},
      {true, {"call", "echo", "1"}, stalled, 20},
      {true, {"wait", "echo", "5"}, stalled, 20},
      {true, {"watch"}, stalled, 20},
      {false, {"call", "echo", "1"}, "tulkan: Service echo does not answer: timed out\n", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments) + (c.daemonStopped ? " daemon" : " host"));
    const pid_t stopped = c.daemonStopped ? manager_.daemonPid() : echo;
    ASSERT_EQ(::kill(stopped, SIGSTOP), 0);
    const RunResult result = manager_.tulkan(c.arguments, unprivilegedUid());
    ASSERT_EQ(::kill(stopped, SIGCONT), 0);
    EXPECT_EQ(result, (ExpectedRun{"", c.err, c.status}));
  }
}

enum class Sink { kFull, kClosedPipe, kPipeClosedAfterAByte };

TEST_F(FaultInjectionTest, OutputThatCannotBeWrittenFailsTheRun) {
  std::vector<std::string> names;
  for (int i = 0; i < 600; ++i) names.push_back("output.service." + std::to_string(i));
  ASSERT_GT(manager_.startEcho(names), 0);
  // Tells of "written" coming and going once it has told of the names there now.
  BackgroundProgram watcher({programPath("tulkan"), "watch"});
  for (size_t i = 0; i < names.size(); ++i) ASSERT_EQ(watcher.nextLine()[0], '+');
  const std::string full = ": cannot write to standard output: No space left on device\n";
  const std::string tool = programPath("tulkan");
  const std::string echo = programPath("tulkan-echo");
  const struct {
    std::vector<std::string> argv;
    Sink sink;
    std::string err;
    int status;
  } cases[] = {
      {{tool, "list"}, Sink::kFull, "tulkan" + full, 30},
      {{tool, "list"}, Sink::kClosedPipe, "", 30},
      {{tool, "watch"}, Sink::kFull, "tulkan" + full, 30},
      // As `tulkan watch | head -c 1`: it ends although no event follows.
      {{tool, "watch", names[1]}, Sink::kPipeClosedAfterAByte, "", 30},
      {{tool, "check"}, Sink::kFull, "tulkan: No service specified for check\ntulkan" + full, 10},
      {{programPath("tulkand"), "--help"}, Sink::kFull, "tulkand" + full, 1},
      {{echo, "--daemonize", "written"}, Sink::kFull, "tulkan-echo" + full, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv) + " " + std::to_string(static_cast<int>(c.sink)));
    Pipe pipe;
    UniqueFd sink(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    if (c.sink != Sink::kFull) sink = std::move(pipe.write);
    if (c.sink == Sink::kClosedPipe) pipe.read.reset();
    // Only the daemon's own user may register a name.
    const uid_t uid = c.argv[1] == "--daemonize" ? static_cast<uid_t>(-1) : unprivilegedUid();
    auto ran = std::async(std::launch::async, [&] { return run(c.argv, uid, sink.get()); });
    if (c.sink == Sink::kPipeClosedAfterAByte) {
      EXPECT_TRUE(byteArrives(pipe.read.get()));
      pipe.read.reset();
    }
    if (ran.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      manager_.stopDaemon(SIGTERM);  // frees a watch that would run on
      FAIL() << "still running after 10 s";
    }
    EXPECT_EQ(ran.get(), (ExpectedRun{.err = c.err, .status = c.status}));
  }
  // The process that could not tell its PID did not stay.
  EXPECT_EQ(watcher.nextLine().rfind("+ written", 0), 0u);
  EXPECT_EQ(watcher.nextLine(), "- written");
}

}  // namespace
}  // namespace tulkan::testing
