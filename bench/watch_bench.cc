// What registry events cost a real tulkand, and how fast they reach a watcher:
//
//   1. one watcher while 10,000 names are registered, then removed: events per second, for names
//      registered by tulkan-echo processes (2,000 names each, started and stopped one after
//      another) and by one raw client (pipelined requests, then its connection closes), watched by
//      a RegistryWatch in this process and by `tulkan watch` (a lookup and an interface query per
//      line);
//   2. idle watchers held by other users (65534, then 65533 beyond 200): the daemon's resident
//      memory and descriptors with 0, 100, 200 and 400 of them, and the cost of each.
//
//   sudo build/bin/watch_bench [--names=N]
//
// A watch dropped by the daemon (its events were not read in time) is reported as such. The second
// part needs root; every wait is bounded and every process the bench starts is stopped.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/api/binder.h"
#include "platform/api/parcel.h"
#include "platform/api/status.h"
#include "platform/internal/protocol.h"
#include "platform/internal/transport.h"
#include "testing/processes.h"
#include "testing/raw_frames.h"

namespace tulkan::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kNamesPerHost = 2000;  // keeps each tulkan-echo command line well below ARG_MAX
constexpr int kPipelined = 64;       // registrations the raw client sends before reading replies
constexpr std::chrono::milliseconds kBound{30000};
constexpr uid_t kWatcherUids[] = {65534, 65533};
constexpr int kWatchersPerUid = 200;  // within the daemon's 256 connections per user
constexpr int kWatcherCounts[] = {0, 100, 200, 400};

std::string nameOf(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "watch.bench.%05d", i);
  return name;
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// How one phase (names added, or removed) reached the watcher.
struct Phase {
  int events = 0;
  double seconds = 0;
  bool dropped = false;
};

// Registers and removes names; the watcher counts what it sees of each.
class Registrar {
 public:
  virtual ~Registrar() = default;
  virtual bool add(TestManager& manager, int names) = 0;
  virtual void remove(TestManager& manager) = 0;
};

class EchoRegistrar : public Registrar {
 public:
  bool add(TestManager& manager, int names) override {
    for (int first = 0; first < names; first += kNamesPerHost) {
      std::vector<std::string> batch;
      for (int i = first; i < std::min(names, first + kNamesPerHost); ++i) {
        batch.push_back(nameOf(i));
      }
      hosts_.push_back(manager.startEcho(batch));
      if (hosts_.back() <= 0) return false;
    }
    return true;
  }
  void remove(TestManager& manager) override {
    for (pid_t host : hosts_) manager.stop(host, SIGTERM);
    hosts_.clear();
  }

 private:
  std::vector<pid_t> hosts_;
};

class RawRegistrar : public Registrar {
 public:
  bool add(TestManager& manager, int names) override {
    socket_ = testing::connectedTo(manager.socketPath(), Deadline::after(kBound));
    FrameReader reader(false);
    for (int first = 0; first < names; first += kPipelined) {
      const int last = std::min(names, first + kPipelined);
      for (int i = first; i < last; ++i) {
        Parcel data;
        data.writeString16(String16(nameOf(i).c_str()));
        data.writeInt32(i + 1);
        const FrameHeader header{kRequest, kRegisterService, 0, 0,
                                 static_cast<uint32_t>(data.dataSize())};
        if (sendFrame(socket_.get(), header, data.data(), Deadline::after(kBound)).code() != kOk) {
          return false;
        }
      }
      for (int i = first; i < last; ++i) {
        Frame reply;
        if (receiveFrame(socket_.get(), reader, &reply, Deadline::after(kBound)).code() != kOk ||
            reply.header.code != kOk) {
          return false;
        }
      }
    }
    return true;
  }
  // Every name goes at once, with the connection.
  void remove(TestManager&) override { socket_.reset(); }

 private:
  UniqueFd socket_;
};

// Counts the events of a phase as a watcher sees them, from start until `events` came, the watch
// was dropped, or nothing came for kBound.
class Watcher {
 public:
  virtual ~Watcher() = default;
  // Returns once the names registered now have been told.
  virtual bool start() = 0;
  virtual Phase count(int events, Clock::time_point start) = 0;
};

class PlatformWatcher : public Watcher {
 public:
  bool start() override {
    const sp<ServiceManager> manager = defaultServiceManager();
    if (manager == nullptr || !(watch_ = manager->watchNames(std::nullopt))) return false;
    RegistryWatch::Event event;
    while (watch_->next(Deadline::after(kBound), &event) == kOk) {
      if (event.kind == RegistryWatch::Event::kCurrentNamesSent) return true;
    }
    return false;
  }
  Phase count(int events, Clock::time_point start) override {
    Phase phase;
    RegistryWatch::Event event;
    while (phase.events < events) {
      const int32_t status = watch_->next(Deadline::after(kBound), &event);
      if (status != kOk) {
        phase.dropped = status == kBusy;
        break;
      }
      ++phase.events;
    }
    phase.seconds = secondsSince(start);
    return phase;
  }

 private:
  std::unique_ptr<RegistryWatch> watch_;
};

class ToolWatcher : public Watcher {
 public:
  // Runs as root, like the bench. A tool that starts watching late is told the names registered
  // meanwhile as current names: every name still makes one line.
  bool start() override {
    program_ = std::make_unique<BackgroundProgram>(
        std::vector<std::string>{programPath("tulkan"), "watch"});
    return true;
  }
  Phase count(int events, Clock::time_point start) override {
    Phase phase;
    while (phase.events < events) {
      const std::string line = program_->nextLine(kBound.count() / 1000);
      if (line.empty() || (line[0] != '+' && line[0] != '-')) break;
      ++phase.events;
    }
    phase.seconds = secondsSince(start);
    if (phase.events < events) {
      const RunResult end = program_->finish(1);
      phase.dropped = end.err.find("not read in time") != std::string::npos;
    }
    return phase;
  }

 private:
  std::unique_ptr<BackgroundProgram> program_;
};

void printPhase(const char* registrar, const char* watcher, const char* what, int names,
                const Phase& phase) {
  std::printf("| %-26s | %-14s | %-7s | %6d of %-6d | %7.3f s | %9.0f | %-7s |\n", registrar,
              watcher, what, phase.events, names, phase.seconds, phase.events / phase.seconds,
              phase.dropped ? "dropped" : "no");
}

bool throughput(const char* registrarName, Registrar& registrar, const char* watcherName,
                Watcher& watcher, int names) {
  TestManager manager;
  if (manager.daemonPid() <= 0 || !watcher.start()) return false;
  // The watcher counts in a thread of its own while the names come; once it has seen them all,
  // they go.
  Phase added;
  Phase removed;
  std::promise<void> addsSeen;
  std::promise<Clock::time_point> removing;
  const Clock::time_point adding = Clock::now();
  std::thread counting([&] {
    added = watcher.count(names, adding);
    addsSeen.set_value();
    if (!added.dropped) removed = watcher.count(names, removing.get_future().get());
  });
  const bool registered = registrar.add(manager, names);
  addsSeen.get_future().wait();
  removing.set_value(Clock::now());
  registrar.remove(manager);
  counting.join();
  printPhase(registrarName, watcherName, "added", names, added);
  if (!added.dropped) printPhase(registrarName, watcherName, "removed", names, removed);
  return registered;
}

// Holds `count` idle watchers of one user until told to go.
std::unique_ptr<UserProcess> holdWatchers(uid_t uid, int count, const std::string& socketPath) {
  auto holder = std::make_unique<UserProcess>(uid, [=](UserProcess::Link& link) -> std::string {
    std::deque<UniqueFd> held;
    Parcel every;
    every.writeInt32(-1);
    const FrameHeader request{kRequest, kWatchNames, 0, 0, static_cast<uint32_t>(every.dataSize())};
    for (int i = 0; i < count; ++i) {
      held.push_back(testing::connectedTo(socketPath, Deadline::after(kBound)));
      FrameReader reader(false);
      Frame reply;
      Frame current;
      if (sendFrame(held.back().get(), request, every.data(), Deadline::after(kBound)).code() !=
              kOk ||
          receiveFrame(held.back().get(), reader, &reply, Deadline::after(kBound)).code() != kOk ||
          receiveFrame(held.back().get(), reader, &current, Deadline::after(kBound)).code() !=
              kOk ||
          current.header.code != kCurrentNamesSent) {
        return "watcher " + std::to_string(i) + " was not answered";
      }
    }
    link.report("holding");
    link.awaitGo();
    return "";
  });
  if (holder->nextReport() != "holding") return nullptr;
  return holder;
}

bool costPerWatcher() {
  if (::geteuid() != 0) {
    std::printf("\n(the cost of idle watchers needs root, to hold them as other users)\n");
    return true;
  }
  TestManager manager;
  const pid_t daemon = manager.daemonPid();
  if (daemon <= 0) return false;
  std::printf(
      "\n| idle watchers | daemon RSS | descriptors | KiB per watcher | KiB per added one |\n");
  std::printf("|---|---|---|---|---|\n");
  const long baseRss = residentKiB(daemon);
  const size_t baseDescriptors = descriptorCount(daemon);
  std::printf("| %13d | %6ld KiB | %11zu | %15s | %17s |\n", 0, baseRss, baseDescriptors, "-", "-");
  long previousRss = baseRss;
  int previousCount = 0;
  for (int count : kWatcherCounts) {
    if (count == 0) continue;
    std::vector<std::unique_ptr<UserProcess>> holders;
    for (int left = count, user = 0; left > 0; left -= kWatchersPerUid, ++user) {
      holders.push_back(
          holdWatchers(kWatcherUids[user], std::min(left, kWatchersPerUid), manager.socketPath()));
      if (holders.back() == nullptr) return false;
    }
    const long rss = residentKiB(daemon);
    std::printf("| %13d | %6ld KiB | %11zu | %15.2f | %17.2f |\n", count, rss,
                descriptorCount(daemon), static_cast<double>(rss - baseRss) / count,
                static_cast<double>(rss - previousRss) / (count - previousCount));
    previousRss = rss;
    previousCount = count;
    for (auto& holder : holders) {
      holder->go();
      holder->finish();
    }
    // The next count starts once the daemon has closed these.
    const Clock::time_point deadline = Clock::now() + kBound;
    while (descriptorCount(daemon) > baseDescriptors && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return true;
}

}  // namespace
}  // namespace tulkan::testing

int main(int argc, char* argv[]) {
  using namespace tulkan::testing;
  int names = 10000;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--names=", 8) == 0 && std::atoi(argv[i] + 8) > 0) {
      names = std::atoi(argv[i] + 8);
    } else {
      std::fprintf(stderr, "usage: watch_bench [--names=N]\n");
      return 2;
    }
  }
  std::printf("| registrar | watcher | events | seen | time | events/s | watch |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  EchoRegistrar echoes;
  RawRegistrar raw;
  PlatformWatcher platformWatcher;
  PlatformWatcher secondPlatformWatcher;
  ToolWatcher toolWatcher;
  bool ran =
      throughput("tulkan-echo, 2,000 each", echoes, "RegistryWatch", platformWatcher, names) &&
      throughput("raw client, pipelined", raw, "RegistryWatch", secondPlatformWatcher, names) &&
      throughput("tulkan-echo, 2,000 each", echoes, "tulkan watch", toolWatcher, names);
  ran = costPerWatcher() && ran;
  return ran ? 0 : 1;
}
