// Registrations and removals as users see them: `tulkan wait` and `tulkan watch` run as an
// unprivileged user against a real daemon and real hosts, and a watcher that never reads its
// events, which the daemon drops instead of holding them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/api/status.h"
#include "platform/internal/protocol.h"
#include "platform/internal/transport.h"
#include "testing/processes.h"
#include "testing/raw_frames.h"

namespace tulkan::testing {
namespace {

// A hang guard on every wait: far beyond what any step takes.
constexpr std::chrono::milliseconds kBound{10000};
constexpr char kGone[] = "tulkan: the service manager went away\n";

// Sits between the tool and the daemon: a thread accepts connections on a socket of its own,
// connects each to the daemon and forwards every frame both ways, the descriptors of the daemon's
// replies included. It counts the requests by code, and the watch requests the daemon answered.
class CountingRelay {
 public:
  CountingRelay(std::string path, std::string daemonPath)
      : path_(std::move(path)), daemonPath_(std::move(daemonPath)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int stop[2];
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 ||
        ::listen(listener_.get(), 16) < 0 || ::chmod(path_.c_str(), 0666) < 0 ||
        ::pipe2(stop, O_CLOEXEC) < 0) {
      ADD_FAILURE() << "cannot listen on " << path_ << ": " << errno;
      return;
    }
    stopRead_.reset(stop[0]);
    stopWrite_.reset(stop[1]);
    thread_ = std::thread([this] { serve(); });
  }

  ~CountingRelay() {
    if (!thread_.joinable()) return;
    const char byte = 's';
    if (::write(stopWrite_.get(), &byte, 1) == 1) thread_.join();
  }

  const std::string& path() const { return path_; }

  int requests(uint32_t code) {
    std::lock_guard lock(mutex_);
    return requests_[code];
  }

  // Waits until the daemon has answered `count` watch requests: it watches for them from then on.
  bool awaitWatches(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] { return watchesAnswered_ >= count; });
  }

 private:
  struct Link {
    UniqueFd client;
    UniqueFd daemon;
    FrameReader fromClient{false};
    FrameReader fromDaemon{true};
    uint32_t lastRequest = 0;
  };

  void serve() {
    std::list<Link> links;
    for (;;) {
      std::vector<pollfd> fds = {{stopRead_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
      for (const Link& link : links) {
        fds.push_back({link.client.get(), POLLIN, 0});
        fds.push_back({link.daemon.get(), POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents != 0) return;
      if (fds[1].revents != 0) {
        UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        UniqueFd daemon = testing::connectedTo(daemonPath_, Deadline::after(kBound));
        if (client.valid() && daemon.valid())
          links.push_back({std::move(client), std::move(daemon)});
      }
      // Links accepted just now come after the descriptors polled.
      size_t at = 2;
      for (auto link = links.begin(); link != links.end() && at < fds.size(); at += 2) {
        const bool open = (fds[at].revents == 0 || forward(*link, true)) &&
                          (fds[at + 1].revents == 0 || forward(*link, false));
        link = open ? std::next(link) : links.erase(link);
      }
    }
  }

  // Forwards the frames that arrived from one side. Returns false when the link is done.
  bool forward(Link& link, bool fromClient) {
    FrameReader& reader = fromClient ? link.fromClient : link.fromDaemon;
    size_t received = 0;
    const Status status =
        reader.receiveFrom(fromClient ? link.client.get() : link.daemon.get(), &received);
    if (!status.ok()) return false;
    Frame frame;
    FrameReader::Result result;
    while ((result = reader.takeFrame(&frame)) == FrameReader::kFrameReady) {
      const int to = fromClient ? link.daemon.get() : link.client.get();
      const bool sent =
          !frame.descriptors.empty()
              ? tulkan::testing::sendWithDescriptor(to, frame.header, frame.data.data(),
                                                    frame.descriptors[0].get())
              : sendFrame(to, frame.header, frame.data.data(), Deadline::after(kBound)).ok();
      if (!sent) return false;
      std::lock_guard lock(mutex_);
      if (fromClient && frame.header.type == kRequest) {
        ++requests_[frame.header.code];
        link.lastRequest = frame.header.code;
      } else if (!fromClient && frame.header.type == kReply && link.lastRequest == kWatchNames) {
        ++watchesAnswered_;
        link.lastRequest = 0;
      }
      changed_.notify_all();
    }
    return result == FrameReader::kNeedMore;
  }

  std::string path_;
  std::string daemonPath_;
  UniqueFd listener_;
  UniqueFd stopRead_;
  UniqueFd stopWrite_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<uint32_t, int> requests_;
  int watchesAnswered_ = 0;
  std::thread thread_;
};

class RegistryEventsTest : public ::testing::Test {
 protected:
  // Starts tulkan with the given arguments as the unprivileged user, its output read as it comes.
  std::unique_ptr<BackgroundProgram> tulkan(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {programPath("tulkan")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return std::make_unique<BackgroundProgram>(argv, unprivilegedUid());
  }

  // A wait started through a relay, once the daemon has answered its watch request.
  std::unique_ptr<BackgroundProgram> waitThrough(CountingRelay& relay, const std::string& name) {
    ScopedManagerPath viaRelay(relay.path());
    std::unique_ptr<BackgroundProgram> wait = tulkan({"wait", name});
    EXPECT_TRUE(relay.awaitWatches(1));
    return wait;
  }

  TestManager manager_;
};

using WaitTest = RegistryEventsTest;

TEST_F(WaitTest, ReturnsOnceTheServiceIsRegisteredWithoutAskingMeanwhile) {
  CountingRelay relay(manager_.folder() + "/relay.sock", manager_.socketPath());
  const std::unique_ptr<BackgroundProgram> wait = waitThrough(relay, "late.svc");
  EXPECT_EQ(relay.requests(kFindService), 0);
  ASSERT_GT(manager_.startEcho({"late.svc"}), 0);
  EXPECT_EQ(wait->finish(), (ExpectedRun{"Service late.svc: found\n", "", 0}));
  // Once told of the registration: one lookup, then the interface query at the host.
  EXPECT_EQ(relay.requests(kWatchNames), 1);
  EXPECT_EQ(relay.requests(kFindService), 1);
  EXPECT_EQ(relay.requests(kConnectToHost), 1);
  EXPECT_EQ(relay.requests(kListNames), 0);
}

TEST_F(WaitTest, EndsWhenTheManagerGoesAway) {
  CountingRelay relay(manager_.folder() + "/relay.sock", manager_.socketPath());
  const std::unique_ptr<BackgroundProgram> wait = waitThrough(relay, "never.svc");
  manager_.stopDaemon(SIGTERM);
  EXPECT_EQ(wait->finish(), (ExpectedRun{"", kGone, 20}));
}

TEST_F(WaitTest, TimesOutOrReturnsAtOnceAndChecksItsArguments) {
  ASSERT_GT(manager_.startEcho({"present"}), 0);
  // Registered but failing its interface query: not found yet, as `call` could not use it.
  ASSERT_GT(manager_.startEcho({"--query-status", "3", "broken"}), 0);
  const std::string badSeconds = "tulkan: Invalid number of seconds for wait: ";
  const struct {
    std::vector<std::string> arguments;
    std::string out;
    std::string err;
    int status;
  } cases[] = {
      {{"wait", "present"}, "Service present: found\n", "", 0},
      {{"wait", "missing", "0.5"}, "", "tulkan: Service missing not found after 0.5 s\n", 10},
      {{"wait", "broken", "0.5"}, "", "tulkan: Service broken not found after 0.5 s\n", 10},
      {{"wait"}, kToolUsage, "tulkan: No service specified for wait\n", 10},
      {{"wait", "present", "1m"}, kToolUsage, badSeconds + "1m\n", 10},
      {{"wait", "present", "-1"}, kToolUsage, badSeconds + "-1\n", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    EXPECT_EQ(manager_.tulkan(c.arguments, unprivilegedUid()),
              (ExpectedRun{c.out, c.err, c.status}));
  }
}

using WatchTest = RegistryEventsTest;

TEST_F(WatchTest, PrintsRegistrationsAndRemovalsInOrderUntilTheManagerGoes) {
  const pid_t first = manager_.startEcho({"a.one", "a.two=demo.IA"});
  ASSERT_GT(first, 0);
  const std::unique_ptr<BackgroundProgram> all = tulkan({"watch"});
  const std::unique_ptr<BackgroundProgram> one = tulkan({"watch", "a.two"});
  EXPECT_EQ(all->nextLine(), "+ a.one: [tulkan.IEcho]");
  EXPECT_EQ(all->nextLine(), "+ a.two: [demo.IA]");
  EXPECT_EQ(one->nextLine(), "+ a.two: [demo.IA]");

  const pid_t second = manager_.startEcho({"b.new"});
  ASSERT_GT(second, 0);
  EXPECT_EQ(all->nextLine(), "+ b.new: [tulkan.IEcho]");
  manager_.stop(second, SIGTERM);
  EXPECT_EQ(all->nextLine(), "- b.new");

  // A host killed outright: its names go in the order it registered them.
  const pid_t killed = manager_.startEcho({"c.z", "c.x=demo.IX", "c.y"});
  ASSERT_GT(killed, 0);
  EXPECT_EQ(all->nextLine(), "+ c.z: [tulkan.IEcho]");
  EXPECT_EQ(all->nextLine(), "+ c.x: [demo.IX]");
  EXPECT_EQ(all->nextLine(), "+ c.y: [tulkan.IEcho]");
  manager_.stop(killed, SIGKILL);
  for (const char* line : {"- c.z", "- c.x", "- c.y"}) EXPECT_EQ(all->nextLine(), line);

  manager_.stop(first, SIGTERM);
  EXPECT_EQ(all->nextLine(), "- a.one");
  EXPECT_EQ(all->nextLine(), "- a.two");
  EXPECT_EQ(one->nextLine(), "- a.two");

  // Nothing else was printed by either: the rest of their output is empty.
  manager_.stopDaemon(SIGTERM);
  EXPECT_EQ(all->finish(), (ExpectedRun{"", kGone, 20}));
  EXPECT_EQ(one->finish(), (ExpectedRun{"", kGone, 20}));
}

TEST_F(WatchTest, KeepsNoSocketToHostsThatHaveGone) {
  const std::unique_ptr<BackgroundProgram> watch = tulkan({"watch"});
  ASSERT_GT(manager_.startEcho({"first"}), 0);
  ASSERT_EQ(watch->nextLine(), "+ first: [tulkan.IEcho]");
  const size_t withOneHost = descriptorCount(watch->pid());
  // A watch runs for as long as it is left to: hosts come and go meanwhile.
  for (int i = 0; i < 8; ++i) {
    const std::string name = "passing." + std::to_string(i);
    const pid_t host = manager_.startEcho({name});
    ASSERT_GT(host, 0);
    ASSERT_EQ(watch->nextLine(), "+ " + name + ": [tulkan.IEcho]");
    manager_.stop(host, SIGTERM);
    ASSERT_EQ(watch->nextLine(), "- " + name);
  }
  EXPECT_LE(descriptorCount(watch->pid()), withOneHost + 1);
}

// Names of 200 units, so that each event takes 428 bytes.
std::vector<std::string> longNames(int round, int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    // Appended piece by piece: gcc 12 warns of "r" + std::string at -O3 (a false positive).
    std::string name("r");
    name.append(std::to_string(round)).append(".n").append(std::to_string(i)).append(".");
    names.push_back(name);
    names.back().resize(200, 'x');
  }
  return names;
}

TEST(DeafWatcherTest, IsDroppedAndClosedWithoutGrowingTheDaemonWhileOthersAreServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t kNobody = 65534;
  // 8 rounds of 1,000 names registered and removed: 16,000 events, 6.8 MB, where a watcher may
  // leave 256 KiB unread.
  constexpr int kRounds = 8;
  constexpr int kNamesPerRound = 1000;
  [[maybe_unused]] constexpr long kMaxGrowthKiB = 4096;  // judged only without AddressSanitizer
  TestManager manager;
  UserProcess watcher(kNobody, [&](UserProcess::Link& link) -> std::string {
    const UniqueFd socket = testing::connectedTo(manager.socketPath(), Deadline::after(kBound));
    const std::string request = frameHeader(kRequest, kWatchNames, 4) + std::string(4, '\xff');
    if (::send(socket.get(), request.data(), request.size(), MSG_NOSIGNAL) != 24) return "no send";
    // The reply and kCurrentNamesSent have come: the daemon watches for this connection.
    if (!awaitUnreadBytes(socket.get(), 2 * kFrameHeaderBytes)) return "no answer";
    link.report("watching");
    if (!link.awaitGo()) return "no go-ahead";
    FrameReader reader(false);
    Frame frame;
    int events = 0;
    uint32_t last = 0;
    int32_t status = receiveFrame(socket.get(), reader, &frame, Deadline::after(kBound)).code();
    if (status != kOk || frame.header.type != kReply || frame.header.code != kOk) return "no reply";
    while ((status = receiveFrame(socket.get(), reader, &frame, Deadline::after(kBound)).code()) ==
           kOk) {
      if (frame.header.type != kEvent)
        return "a frame of type " + std::to_string(frame.header.type);
      ++events;
      last = frame.header.code;
    }
    link.report(std::to_string(events) + " events");
    if (status != kDeadPeer) return "the stream ended with status " + std::to_string(status);
    return last == kWatchDropped ? "" : "the last event was " + std::to_string(last);
  });
  ASSERT_EQ(watcher.nextReport(), "watching");

  const pid_t daemon = manager.daemonPid();
  const long baseline = residentKiB(daemon);
  long highest = baseline;
  for (int round = 0; round < kRounds; ++round) {
    const std::vector<std::string> names = longNames(round, kNamesPerRound);
    const pid_t host = manager.startEcho(names);
    ASSERT_GT(host, 0);
    highest = std::max(highest, residentKiB(daemon));
    const RunResult check = manager.tulkan({"check", names.back()}, kNobody);
    EXPECT_EQ(check.out, "Service " + names.back() + ": found\n");
    manager.stop(host, SIGTERM);
    highest = std::max(highest, residentKiB(daemon));
  }
  std::cout << "daemon RSS: " << baseline << " KiB before, at most " << highest << " KiB during "
            << kRounds * kNamesPerRound * 2 << " events\n";
  // AddressSanitizer's allocator keeps freed memory in quarantine: under it RSS is only reported.
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(highest - baseline, kMaxGrowthKiB);
#endif

  watcher.go();
  const std::string events = watcher.nextReport();
  std::cout << "the watcher read " << events << " before the daemon closed it\n";
  EXPECT_EQ(watcher.finish(), "");
}

}  // namespace
}  // namespace tulkan::testing
