// Replays attacks by unprivileged local users against a real tulkand and a real tulkan-echo host,
// both running as root on a socket in a temporary folder, and prints what each attack cost its
// target while it held and what the target kept afterwards:
//
//   1. 2,000 connections, each announcing a frame of 1 MiB and sending one byte of it;
//   2. 1,000 idle connections held for 5 seconds;
//   3. connections opened until the daemon, its descriptor limit lowered, no longer accepts them;
//      then a SIGTERM, which it must obey within a second;
//   4. 20,000 connect-to-host requests, every socket received kept;
//   5. 300 clients sending 64 KiB requests to the host without ever reading its replies;
//
// and, each from the 256 connections (the daemon's cap per user) or 32 host sockets (a host's) of
// one user, 65534:
//
//   6. four listings asked on every connection and never read, 2,000 names of 60 characters
//      registered; a root tulkan-echo registers two more names while they hold;
//   7. the daemon killed and started again under a host of 8,001 names, 256 watches of every name
//      opened as it starts and never read: how long until the names are all listed again;
//   8. most of a 1 MiB request sent on each host socket, never finished;
//   9. listings asked and read as fast as the daemon answers them, the 2,000 names registered;
//  10. interface queries sent and read as fast as the host answers them;
//  11. a host of 4,000 names killed while 256 watches of every name, which read, are told.
//
// Every attacker is a forked process that drops to uid 65534 (65533 where a second user is needed),
// opens its sockets, tells the bench it is ready, and holds them until told to leave; attackers
// that flood go on sending and reading until then. While they hold, a normal client (root) looks
// "svc" up through a fresh manager connection and sends it one transaction, whose answer and wall
// time are reported. In attacks 6 to 11 two latency samplers run as well for the whole hold: a
// second user (65533) who looks "svc" up at the daemon, or calls it at the host, and root, who
// calls it; each round from a fresh connection, one every few milliseconds, a round not answered
// rightly within a second counting as failed with its wait. The second user also samples for a
// second before the attack and after it.
//
//   sudo build/bin/attack_bench
//
// Exits with status 1 when a target is missed, 2 when it cannot run (not root, programs that do
// not start). Every wait is bounded, and every process the bench starts is stopped before it ends.

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/api/binder.h"
#include "platform/api/unique_fd.h"
#include "platform/internal/protocol.h"
#include "platform/internal/transport.h"
#include "testing/processes.h"
#include "testing/raw_frames.h"

namespace tulkan::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uid_t kAttackerUid = 65534;
constexpr uid_t kSecondAttackerUid = 65533;
// The other user whose latency is sampled while uid 65534 attacks alone.
constexpr uid_t kSecondUserUid = kSecondAttackerUid;
constexpr char kServiceName[] = "svc";
constexpr uint32_t kEchoCode = 1;

constexpr int kHoldMs = 5000;          // how long every attack holds
constexpr int kSampleEveryMs = 100;    // how often the target is sampled while it holds
constexpr int kReplyTimeoutMs = 1000;  // an attacker's wait for one reply
constexpr int kRoundTimeoutMs = kHoldMs;
constexpr int kSettleMs = 10000;          // for the target to close what the attack left
constexpr int kDismissMs = 5000;          // for an attacker to leave once told to
constexpr int kExitWaitMs = 5000;         // for the daemon to end after SIGTERM
constexpr int kAttackerBudgetMs = 90000;  // for an attacker to open its sockets
constexpr int kReadyTimeoutMs = kAttackerBudgetMs + 10000;
// An attacker ends itself after this, whatever happens.
constexpr int kAttackerLifetimeSeconds = 600;
constexpr long kDescriptorMargin = 64;  // kept free in each attacker for pipes and managers
constexpr int kMaxManagerFailures = 4;  // manager connections in a row that gave no answer
constexpr int kProbeTimeoutMs = 1000;   // a sampler's wait for one round
constexpr int kProbeEveryMs = 5;        // a sampler's pause between rounds
constexpr int kQuietSampleMs = 1000;    // the second user's sampling before and after an attack
constexpr int kMidwayMs = 1000;         // when an attack's own event comes in the hold
constexpr int kRestoreWaitMs = 5000;    // for the names to be listed again after a restart
constexpr int kRestorePollMs = 20;      // how often they are counted meanwhile

// The targets each attack is judged against.
constexpr long kHeaderFloodMaxKiB = 32 * 1024;
constexpr double kIdleMaxCpuSeconds = 0.1;
constexpr long kHostFloodMaxKiB = 96 * 1024;
constexpr double kServedWithinMs = 100;
constexpr double kExitWithinMs = 1000;
constexpr long kAfterToleranceKiB = 1024;
constexpr long kUnreadListingsMaxKiB = 96 * 1024;
constexpr double kRootWithinMs = 1000;  // root's every call and registration, and a restart's names
constexpr double kEachWithinMs = 1000;  // the second user's every round in attacks 8 and 11
constexpr double kDaemonP99Ms = 50;     // the second user's p99 in a flood of the daemon
constexpr double kHostP99Ms = 100;      // and of a host
constexpr size_t kAfterToleranceDescriptors = 2;

constexpr long kHeaderFloodConnections = 2000;
constexpr long kIdleConnections = 1000;
constexpr long kLimitHeadroom = 32;       // descriptors left to the daemon above its open count
constexpr long kMaxLimitAttempts = 4096;  // in case the lowered limit never bites
constexpr long kConnectToHostRequests = 20000;
constexpr long kHostFloodClients = 300;
// The users they come from (uids 65534 down), 30 each: fewer than a host's 32 per user.
constexpr uid_t kHostFloodUsers = 10;
constexpr size_t kHostFloodFrameBytes = 64 * 1024;
// Each non-reading client stops here even when the host keeps taking its requests, so that a host
// that buffers without bound cannot take the whole machine's memory (300 x 2 MiB at most).
constexpr size_t kHostFloodCapBytes = 2 * 1024 * 1024;
// Attacks 6 to 11: one user's whole share of connections or host sockets.
constexpr long kUserConnections = 256;
constexpr long kUserHostSockets = 32;
constexpr int kNameLength = 60;  // of every name the extra hosts register
constexpr int kListedNames = 2000;
constexpr int kListsPerConnection = 4;
constexpr int kRestartNames = 8001;
constexpr int kBigChangeNames = 4000;
// Of each 1 MiB request sent and never finished: 30 MiB over 32 sockets.
constexpr size_t kUnfinishedBytes = kMaxParcelBytes - 64 * 1024;

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
  char text[512];
  va_list arguments;
  va_start(arguments, pattern);
  std::vsnprintf(text, sizeof text, pattern, arguments);
  va_end(arguments);
  return text;
}

int msUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<long long>(0, left.count()));
}

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void sleepMs(int ms) { ::poll(nullptr, 0, ms); }

// Raw sockets, every wait bounded.

// Connects without waiting: a listener whose backlog is full refuses at once (EAGAIN) instead of
// blocking the caller. Returns an invalid descriptor when the connection is not made.
UniqueFd connectNow(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return UniqueFd();
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return UniqueFd();
  if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
    return UniqueFd();
  }
  return socket;
}

// Sends all of bytes within timeoutMs; *sentBytes, when given, says how many went.
bool sendWithin(int socket, const std::string& bytes, int timeoutMs, size_t* sentBytes = nullptr) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t ignored = 0;
  size_t& sent = sentBytes != nullptr ? *sentBytes : ignored;
  sent = 0;
  while (sent < bytes.size()) {
    const ssize_t wrote =
        ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (wrote > 0) {
      sent += static_cast<size_t>(wrote);
      continue;
    }
    if (wrote < 0 && errno != EAGAIN && errno != EINTR) return false;
    pollfd watched{socket, POLLOUT, 0};
    if (msUntil(deadline) == 0 || ::poll(&watched, 1, msUntil(deadline)) == 0) return false;
  }
  return true;
}

std::string request(uint32_t code, const Parcel& data, uint32_t handle = 0) {
  const auto size = static_cast<uint32_t>(data.dataSize());
  return frameHeader(kRequest, code, size, handle)
      .append(reinterpret_cast<const char*>(data.data()), size);
}

enum class Outcome { kAnswered, kClosed, kSilent };

struct Reply {
  int32_t status = 0;
  std::vector<uint8_t> data;
  UniqueFd descriptor;
  bool truncated = false;  // a descriptor was sent but could not be received (MSG_CTRUNC)
};

// Reads one reply frame within timeoutMs. A frame that is not a reply, or too large, counts as
// the connection closing: nothing further on it can be trusted.
Outcome readReply(int socket, int timeoutMs, Reply* reply) {
  FrameReader reader(true);
  Frame frame;
  const int32_t status =
      receiveFrame(socket, reader, &frame, Deadline::after(std::chrono::milliseconds(timeoutMs)))
          .code();
  if (status == kTimedOut) return Outcome::kSilent;
  if (status != kOk || frame.header.type != kReply) return Outcome::kClosed;
  reply->status = static_cast<int32_t>(frame.header.code);
  reply->data = std::move(frame.data);
  if (!frame.descriptors.empty()) reply->descriptor = std::move(frame.descriptors.front());
  reply->truncated = frame.header.carriesDescriptor() && !reply->descriptor.valid();
  return Outcome::kAnswered;
}

// Sends one request for handle and reads its reply, both within timeoutMs.
Outcome transact(int socket, uint32_t code, const Parcel& data, Reply* reply, uint32_t handle = 0,
                 int timeoutMs = kReplyTimeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  if (!sendWithin(socket, request(code, data, handle), timeoutMs)) return Outcome::kClosed;
  return readReply(socket, msUntil(deadline), reply);
}

Parcel nameParcel(const std::string& name = kServiceName) {
  Parcel data;
  data.writeString16(String16(name.c_str()));
  return data;
}

// The data of a listing from the first name, or of a watch of every name.
Parcel absentNameParcel() {
  Parcel data;
  data.writeOptionalString16(std::nullopt);
  return data;
}

// The sockets the peer has closed (or reset) by now.
long countClosed(const std::vector<UniqueFd>& sockets) {
  std::vector<pollfd> watched;
  for (const UniqueFd& socket : sockets) watched.push_back({socket.get(), POLLRDHUP, 0});
  if (::poll(watched.data(), watched.size(), 0) < 0) return -1;
  return std::count_if(watched.begin(), watched.end(), [](const pollfd& entry) {
    return (entry.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
  });
}

// Where "svc" lives: what a kFindService reply says.
struct Location {
  int32_t hostId = -1;
  int32_t handle = -1;
};

// Asks the manager on socket where "svc" lives, waiting up to timeoutMs for the answer.
bool locateOn(int socket, int timeoutMs, Location* location) {
  Reply reply;
  if (transact(socket, kFindService, nameParcel(), &reply, 0, timeoutMs) != Outcome::kAnswered ||
      reply.status != kOk) {
    return false;
  }
  Parcel data(std::move(reply.data));
  location->hostId = data.readInt32();
  location->handle = data.readInt32();
  return !data.hasError();
}

bool locate(const std::string& path, Location* location) {
  const UniqueFd socket = connectNow(path);
  return socket.valid() && locateOn(socket.get(), kReplyTimeoutMs, location);
}

// Attacker processes.

// What an attacker did, sent to the bench in one write when it is ready.
struct Tally {
  long held = 0;        // sockets it holds
  long refused = 0;     // connections not accepted, or requests refused
  long closed = 0;      // held sockets the peer had closed by the time it was ready
  long unanswered = 0;  // requests that got no answer in time, or whose connection closed
  long lost = 0;        // descriptors sent to it that it could not receive
  long bytes = 0;       // bytes written to the host
  long capped = 0;      // sockets that took every byte it was willing to write

  void add(const Tally& other) {
    held += other.held;
    refused += other.refused;
    closed += other.closed;
    unanswered += other.unanswered;
    lost += other.lost;
    bytes += other.bytes;
    capped += other.capped;
  }
};

// Runs in the attacker once it is the other user: opens sockets into `held`, stopping at the
// deadline, and says what it did.
using AttackBody = std::function<Tally(Clock::time_point deadline, std::vector<UniqueFd>* held)>;

struct Wave {
  uid_t uid;
  AttackBody body;
  // What the attacker does with its sockets once it is ready: nothing (std::nullopt), or read and
  // drop all that comes on them and, unless these bytes are empty, send them on each again and
  // again, as fast as each socket takes them.
  std::optional<std::string> flood = std::nullopt;
};

struct Attacker {
  pid_t pid = -1;
  int ready = -1;    // the bench reads the tally here
  int release = -1;  // the bench writes a byte here to let the attacker go
};

// Makes this forked child the given user, without root's supplementary groups, so that nothing of
// root's stays with it; it ends with the bench. False when it cannot.
bool becomeUser(uid_t uid) {
  if (::setgroups(0, nullptr) < 0 || ::setgid(uid) < 0 || ::setuid(uid) < 0) return false;
  // Set after setuid, which clears it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  return true;
}

// A wave's flood (see Wave) on the held sockets until the bench writes to release. A socket the
// peer closes is left alone.
void flood(const std::vector<UniqueFd>& held, const std::string& bytes, int release) {
  const auto events = static_cast<short>(POLLIN | (bytes.empty() ? 0 : POLLOUT));
  std::vector<pollfd> watched;
  for (const UniqueFd& socket : held) watched.push_back({socket.get(), events, 0});
  watched.push_back({release, POLLIN, 0});
  std::vector<size_t> at(held.size(), 0);  // where in bytes each socket's next send starts
  std::vector<char> sink(64 * 1024);
  while (::poll(watched.data(), watched.size(), -1) >= 0 || errno == EINTR) {
    if (watched.back().revents != 0) return;
    for (size_t i = 0; i < held.size(); ++i) {
      pollfd& entry = watched[i];
      const bool readable = (entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
      const ssize_t got = readable ? ::recv(entry.fd, sink.data(), sink.size(), MSG_DONTWAIT) : 1;
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
        entry.fd = -1;  // closed or failed: poll skips it from now on
        continue;
      }
      if ((entry.revents & POLLOUT) == 0) continue;
      const ssize_t wrote =
          ::send(entry.fd, bytes.data() + at[i], bytes.size() - at[i], MSG_NOSIGNAL | MSG_DONTWAIT);
      if (wrote > 0) at[i] = (at[i] + static_cast<size_t>(wrote)) % bytes.size();
      if (wrote < 0 && errno != EAGAIN && errno != EINTR) entry.fd = -1;
    }
  }
}

[[noreturn]] void runAttacker(const Wave& wave, int ready, int release) {
  ::alarm(kAttackerLifetimeSeconds);
  if (!becomeUser(wave.uid)) ::_exit(3);
  rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  std::vector<UniqueFd> held;
  const Tally tally = wave.body(Clock::now() + std::chrono::milliseconds(kAttackerBudgetMs), &held);
  if (::write(ready, &tally, sizeof tally) != sizeof tally) ::_exit(4);
  // Holds, or floods, until the bench writes its byte or goes away; the alarm bounds this too.
  if (wave.flood) flood(held, *wave.flood, release);
  pollfd watched{release, POLLIN, 0};
  while (::poll(&watched, 1, -1) < 0 && errno == EINTR) {
  }
  ::_exit(0);
}

Attacker startAttacker(const Wave& wave) {
  Attacker attacker;
  int ready[2];
  int release[2];
  if (::pipe2(ready, O_CLOEXEC) < 0) return attacker;
  if (::pipe2(release, O_CLOEXEC) < 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return attacker;
  }
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    runAttacker(wave, ready[1], release[0]);
  }
  ::close(ready[1]);
  ::close(release[0]);
  if (child < 0) {
    ::close(ready[0]);
    ::close(release[1]);
    return attacker;
  }
  attacker.pid = child;
  attacker.ready = ready[0];
  attacker.release = release[1];
  return attacker;
}

// Waits for the attacker's tally. False when it did not come within timeoutMs.
bool awaitReady(const Attacker& attacker, int timeoutMs, Tally* tally) {
  if (attacker.pid <= 0) return false;
  pollfd watched{attacker.ready, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&watched, 1, timeoutMs);
  } while (ready < 0 && errno == EINTR);
  return ready > 0 && ::read(attacker.ready, tally, sizeof *tally) == sizeof *tally;
}

// Waits up to timeoutMs for a child to end and reaps it. False when it is still running.
bool reapWithin(pid_t pid, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const pid_t done = ::waitpid(pid, nullptr, WNOHANG);
    if (done == pid || (done < 0 && errno == ECHILD)) return true;
    if (msUntil(deadline) == 0) return false;
    sleepMs(5);
  }
}

// Tells the attacker to leave and waits for it; kills it when it does not go.
void dismiss(Attacker* attacker) {
  if (attacker->pid > 0) {
    const char byte = 0;
    if (::write(attacker->release, &byte, 1) != 1 || !reapWithin(attacker->pid, kDismissMs)) {
      ::kill(attacker->pid, SIGKILL);
      ::waitpid(attacker->pid, nullptr, 0);
    }
  }
  if (attacker->ready >= 0) ::close(attacker->ready);
  if (attacker->release >= 0) ::close(attacker->release);
  *attacker = Attacker();
}

// Starts each wave's attacker once the one before it is ready, and adds up their tallies. Returns
// false when an attacker did not get ready in time (its sockets count for nothing).
bool unleash(const std::vector<Wave>& waves, std::vector<Attacker>* attackers, Tally* total) {
  bool allReady = true;
  for (const Wave& wave : waves) {
    attackers->push_back(startAttacker(wave));
    Tally tally;
    if (awaitReady(attackers->back(), kReadyTimeoutMs, &tally)) {
      total->add(tally);
    } else {
      allReady = false;
    }
  }
  return allReady;
}

void dismissAll(std::vector<Attacker>* attackers) {
  for (Attacker& attacker : *attackers) dismiss(&attacker);
  attackers->clear();
}

// How many sockets each attacker process of one user takes so that none goes past the hard
// descriptor limit, which an unprivileged process cannot raise.
std::vector<long> shares(long count, long* hardLimit) {
  rlimit limit;
  ::getrlimit(RLIMIT_NOFILE, &limit);
  *hardLimit = limit.rlim_max == RLIM_INFINITY ? -1 : static_cast<long>(limit.rlim_max);
  const long capacity = *hardLimit < 0 ? count : *hardLimit - kDescriptorMargin;
  if (capacity <= 0) return {};
  const long processes = (count + capacity - 1) / capacity;
  std::vector<long> result;
  for (long i = 0; i < processes; ++i) {
    result.push_back(count / processes + (i < count % processes ? 1 : 0));
  }
  return result;
}

// Attack bodies: run in the attacker, as the other user.

// Opens `count` connections, sending `firstBytes` on each, and holds them.
Tally openConnections(const std::string& path, long count, const std::string& firstBytes,
                      Clock::time_point deadline, std::vector<UniqueFd>* held) {
  Tally tally;
  for (long i = 0; i < count; ++i) {
    if (Clock::now() >= deadline) {
      tally.refused += count - i;
      break;
    }
    UniqueFd socket = connectNow(path);
    if (!socket.valid() ||
        (!firstBytes.empty() && !sendWithin(socket.get(), firstBytes, kReplyTimeoutMs))) {
      ++tally.refused;
      continue;
    }
    held->push_back(std::move(socket));
  }
  sleepMs(200);  // time for the daemon to take the last ones
  tally.held = static_cast<long>(held->size());
  tally.closed = countClosed(*held);
  return tally;
}

// Opens connections, each asked to find "svc", until one is not answered: closed by the daemon,
// never answered, or not even made.
Tally connectUntilRefused(const std::string& path, Clock::time_point deadline,
                          std::vector<UniqueFd>* held) {
  Tally tally;
  for (long i = 0; i < kMaxLimitAttempts && Clock::now() < deadline; ++i) {
    UniqueFd socket = connectNow(path);
    Reply reply;
    if (!socket.valid() ||
        transact(socket.get(), kFindService, nameParcel(), &reply) != Outcome::kAnswered) {
      ++tally.refused;
      break;
    }
    held->push_back(std::move(socket));
  }
  tally.held = static_cast<long>(held->size());
  return tally;
}

// Sends `count` connect-to-host requests and keeps every socket that comes back, moving to a new
// manager connection whenever one stops answering.
Tally connectToHost(const std::string& path, int32_t hostId, long count, Clock::time_point deadline,
                    std::vector<UniqueFd>* held) {
  Tally tally;
  Parcel data;
  data.writeInt32(hostId);
  UniqueFd manager;
  int failures = 0;
  long i = 0;
  for (; i < count && failures < kMaxManagerFailures && Clock::now() < deadline; ++i) {
    if (!manager.valid()) manager = connectNow(path);
    Reply reply;
    if (!manager.valid() ||
        transact(manager.get(), kConnectToHost, data, &reply) != Outcome::kAnswered) {
      ++tally.unanswered;
      ++failures;
      manager.reset();
      continue;
    }
    failures = 0;
    if (reply.truncated) ++tally.lost;
    if (reply.status == kOk && reply.descriptor.valid()) {
      held->push_back(std::move(reply.descriptor));
    } else {
      ++tally.refused;
    }
  }
  tally.unanswered += count - i;  // never sent: the daemon stopped answering, or time ran out
  tally.held = static_cast<long>(held->size());
  return tally;
}

// The header of an echo request to "svc" announcing `size` bytes, then `sent` bytes of data.
std::string echoRequest(const Location& location, size_t size, size_t sent) {
  return frameHeader(kRequest, kEchoCode, static_cast<uint32_t>(size),
                     static_cast<uint32_t>(location.handle))
      .append(sent, 'e');
}

// Gets `count` sockets to the host, then writes echo requests of kHostFloodFrameBytes to each
// until it would block, never reading a reply.
Tally floodHost(const std::string& path, const Location& location, long count,
                Clock::time_point deadline, std::vector<UniqueFd>* held) {
  Tally tally = connectToHost(path, location.hostId, count, deadline, held);
  const std::string frame = echoRequest(location, kHostFloodFrameBytes, kHostFloodFrameBytes);
  for (const UniqueFd& socket : *held) {
    size_t at = 0;  // where in the frame the next byte comes from
    size_t written = 0;
    while (written < kHostFloodCapBytes && Clock::now() < deadline) {
      const ssize_t wrote =
          ::send(socket.get(), frame.data() + at, frame.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (wrote <= 0) break;  // would block, or the host is gone
      at = (at + static_cast<size_t>(wrote)) % frame.size();
      written += static_cast<size_t>(wrote);
    }
    tally.bytes += static_cast<long>(written);
    if (written >= kHostFloodCapBytes) ++tally.capped;
  }
  return tally;
}

// Waits for the daemon to listen (it is being started again), then opens `count` connections as
// openConnections does, the first that got through among them.
Tally openOnceListening(const std::string& path, long count, const std::string& firstBytes,
                        Clock::time_point deadline, std::vector<UniqueFd>* held) {
  UniqueFd first;
  while (!(first = connectNow(path)).valid() && Clock::now() < deadline) sleepMs(1);
  if (first.valid() && sendWithin(first.get(), firstBytes, kReplyTimeoutMs)) {
    held->push_back(std::move(first));
  }
  return openConnections(path, count - static_cast<long>(held->size()), firstBytes, deadline, held);
}

// Reads events on a watch until the daemon has sent the names registered when it began.
bool readCurrentNames(int socket, Clock::time_point deadline) {
  FrameReader reader(false);
  Frame frame;
  while (receiveFrame(socket, reader, &frame, Deadline::at(deadline)).code() == kOk) {
    if (frame.header.type == kEvent && frame.header.code == kCurrentNamesSent) return true;
  }
  return false;
}

// Opens `count` watches of every name and reads on each the names registered now.
Tally openReadWatches(const std::string& path, long count, Clock::time_point deadline,
                      std::vector<UniqueFd>* held) {
  Tally tally =
      openConnections(path, count, request(kWatchNames, absentNameParcel()), deadline, held);
  for (const UniqueFd& socket : *held) {
    if (!readCurrentNames(socket.get(), deadline)) ++tally.unanswered;
  }
  return tally;
}

// Gets `count` sockets to the host and sends on each a 1 MiB echo request but its last
// kMaxParcelBytes - kUnfinishedBytes bytes, which never come.
Tally unfinishedRequests(const std::string& path, const Location& location, long count,
                         Clock::time_point deadline, std::vector<UniqueFd>* held) {
  Tally tally = connectToHost(path, location.hostId, count, deadline, held);
  const std::string unfinished = echoRequest(location, kMaxParcelBytes, kUnfinishedBytes);
  for (const UniqueFd& socket : *held) {
    size_t sent = 0;
    if (sendWithin(socket.get(), unfinished, kReplyTimeoutMs, &sent)) ++tally.capped;
    tally.bytes += static_cast<long>(sent);
  }
  return tally;
}

// The normal client.

enum RoundOutcome : int32_t { kServed, kNoManager, kNotFound, kFailed, kWrongReply, kNoAnswer };

struct RoundResult {
  int32_t outcome = kNoAnswer;
  int32_t status = 0;
  double ms = 0;
};

// One round of a normal client: a fresh manager connection, a lookup, one echo transaction.
RoundResult normalRound() {
  RoundResult result;
  const auto start = Clock::now();
  const sp<ServiceManager> manager = defaultServiceManager();
  const sp<IBinder> service =
      manager == nullptr ? nullptr : manager->findService(String16(kServiceName));
  if (manager == nullptr) {
    result.outcome = kNoManager;
  } else if (service == nullptr) {
    result.outcome = kNotFound;
  } else {
    Parcel data;
    data.writeInt32(42);
    Parcel reply;
    result.status = service->sendTransaction(kEchoCode, data, reply, 0);
    result.outcome =
        result.status != kOk ? kFailed : (reply.bytes() == data.bytes() ? kServed : kWrongReply);
  }
  result.ms = msSince(start);
  return result;
}

// A child process that works out one result and writes it to the bench, so that a daemon or host
// that never answers (or a listener whose backlog is full) cannot hold the bench: the child is
// killed at its deadline.
struct PendingChild {
  pid_t pid = -1;
  int result = -1;
  Clock::time_point deadline;
};

template <typename Result>
PendingChild startChild(int timeoutMs, const std::function<Result()>& body) {
  static_assert(std::is_trivially_copyable_v<Result>, "the result goes through a pipe");
  PendingChild child;
  child.deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) < 0) return child;
  std::fflush(nullptr);
  child.pid = ::fork();
  if (child.pid == 0) {
    ::close(pipe[0]);
    const Result result = body();
    ::_exit(::write(pipe[1], &result, sizeof result) == sizeof result ? 0 : 1);
  }
  ::close(pipe[1]);
  if (child.pid < 0) {
    ::close(pipe[0]);
    return child;
  }
  child.result = pipe[0];
  return child;
}

// Waits up to waitMs (no later than the child's deadline) for its result. Returns false when none
// came and the child still has time; at its deadline the child is killed and the result is
// Result(), as it is for a child that could not start.
template <typename Result>
bool finishChild(PendingChild* child, int waitMs, Result* result) {
  if (child->pid <= 0) {
    *result = Result();
    return true;
  }
  pollfd watched{child->result, POLLIN, 0};
  const int ready = ::poll(&watched, 1, std::min(waitMs, msUntil(child->deadline)));
  const bool answered =
      ready > 0 && ::read(child->result, result, sizeof *result) == sizeof *result;
  if (!answered && ready == 0 && Clock::now() < child->deadline) return false;
  if (!answered) {
    *result = Result();
    ::kill(child->pid, SIGKILL);
  }
  ::waitpid(child->pid, nullptr, 0);
  ::close(child->result);
  *child = PendingChild();
  return true;
}

template <typename Result>
Result awaitChild(PendingChild* child) {
  Result result;
  while (!finishChild(child, kRoundTimeoutMs, &result)) {
  }
  return result;
}

// A normal round in a child process.
PendingChild startRound(int timeoutMs) { return startChild<RoundResult>(timeoutMs, normalRound); }

RoundResult runRound(int timeoutMs) {
  PendingChild round = startRound(timeoutMs);
  return awaitChild<RoundResult>(&round);
}

std::string roundText(const RoundResult& round) {
  switch (round.outcome) {
    case kServed:
      return format("served in %.1f ms", round.ms);
    case kNoManager:
      return "no manager connection";
    case kNotFound:
      return "the lookup gave no reference (svc not found, or the manager did not answer)";
    case kFailed:
      return format("transaction failed: %s", statusText(round.status).c_str());
    case kWrongReply:
      return "the echo came back wrong";
    default:
      return format("no answer within %d ms", kRoundTimeoutMs);
  }
}

// The targets.

enum class Target { kDaemon, kHost };

const char* targetName(Target target) { return target == Target::kDaemon ? "daemon" : "host"; }

// Latency samplers.

// What a sampler does in each round, from a fresh manager connection: looks "svc" up at the
// daemon, or calls it as `tulkan call` does (the lookup, a socket to its host, the interface
// query, then one echo transaction on that socket).
enum class Probe { kFind, kCall };

const char* probeName(Probe probe) { return probe == Probe::kFind ? "find" : "call"; }

// The second user's probe of a target.
Probe probeOf(Target target) { return target == Target::kDaemon ? Probe::kFind : Probe::kCall; }

// One round, all of it within kProbeTimeoutMs. True when it was answered rightly.
bool probeOnce(const std::string& path, Probe probe) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(kProbeTimeoutMs);
  const UniqueFd manager = connectNow(path);
  Location location;
  if (!manager.valid() || !locateOn(manager.get(), kProbeTimeoutMs, &location)) return false;
  if (probe == Probe::kFind) return true;
  Parcel hostId;
  hostId.writeInt32(location.hostId);
  Reply connected;
  if (transact(manager.get(), kConnectToHost, hostId, &connected, 0, msUntil(deadline)) !=
          Outcome::kAnswered ||
      connected.status != kOk || !connected.descriptor.valid()) {
    return false;
  }
  const int host = connected.descriptor.get();
  const auto handle = static_cast<uint32_t>(location.handle);
  Reply queried;
  if (transact(host, INTERFACE_QUERY_CODE, Parcel(), &queried, handle, msUntil(deadline)) !=
          Outcome::kAnswered ||
      queried.status != kOk || Parcel(std::move(queried.data)).readString16().empty()) {
    return false;
  }
  Parcel echo;
  echo.writeInt32(42);
  Reply echoed;
  return transact(host, kEchoCode, echo, &echoed, handle, msUntil(deadline)) ==
             Outcome::kAnswered &&
         echoed.status == kOk && echoed.data == echo.bytes();
}

// What a sampler saw, over the wall times of all its rounds, the failed ones with their wait.
struct Latency {
  long rounds = 0;  // 0: the sampler did not run, or did not report
  long failed = 0;
  double p50Ms = 0;
  double p99Ms = 0;
  double maxMs = 0;
};

// Probes for durationMs, one round every kProbeEveryMs.
Latency sampleLatency(const std::string& path, Probe probe, int durationMs) {
  Latency latency;
  std::vector<double> times;
  const auto end = Clock::now() + std::chrono::milliseconds(durationMs);
  while (Clock::now() < end) {
    const auto start = Clock::now();
    if (!probeOnce(path, probe)) ++latency.failed;
    times.push_back(msSince(start));
    sleepMs(kProbeEveryMs);
  }
  if (times.empty()) return latency;
  std::sort(times.begin(), times.end());
  // By nearest rank: the least time that at least that share of the rounds took no longer than.
  const auto rank = [&times](double share) {
    return times[static_cast<size_t>(std::ceil(share * static_cast<double>(times.size()))) - 1];
  };
  latency.rounds = static_cast<long>(times.size());
  latency.p50Ms = rank(0.5);
  latency.p99Ms = rank(0.99);
  latency.maxMs = times.back();
  return latency;
}

// A sampler acting as uid for durationMs, in a child process.
PendingChild startSampler(const std::string& path, uid_t uid, Probe probe, int durationMs) {
  return startChild<Latency>(
      durationMs + kProbeTimeoutMs + kDismissMs, [path, uid, probe, durationMs] {
        return becomeUser(uid) ? sampleLatency(path, probe, durationMs) : Latency();
      });
}

// The second user's latency at the target, sampled for kQuietSampleMs.
Latency sampleSecondUser(const std::string& path, Target target) {
  PendingChild sampler = startSampler(path, kSecondUserUid, probeOf(target), kQuietSampleMs);
  return awaitChild<Latency>(&sampler);
}

std::string latencyText(const Latency& latency) {
  if (latency.rounds == 0) return "no figures (the sampler did not report)";
  return format("%ld rounds, p50 %.1f ms, p99 %.1f ms, max %.1f ms, %ld failed", latency.rounds,
                latency.p50Ms, latency.p99Ms, latency.maxMs, latency.failed);
}

bool alive(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const std::string::size_type end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z' &&
         stat[end + 2] != 'X';
}

struct Sample {
  long rssKiB = -1;  // -1: the process is gone
  size_t descriptors = 0;
};

Sample sample(pid_t pid) {
  Sample result;
  if (!alive(pid)) return result;
  result.descriptors = descriptorCount(pid);
  result.rssKiB = residentKiB(pid);
  return result;
}

// What the target did while an attack held.
struct Held {
  Sample peak;
  double cpuSeconds = -1;
  double seconds = 0;
  RoundResult round;
  Latency second;  // the second user's probes of the target, when the row samples
  Latency root;    // root's calls
};

struct Check {
  bool passed;
  std::string text;
};

// One line of the table, with the checks printed under it.
struct Row {
  Row(int number, const char* attack, Target target, bool sampled = false)
      : number(number), attack(attack), target(target), sampled(sampled) {}

  int number;
  std::string attack;
  Target target;
  bool sampled;  // whether the latency samplers run
  Sample before;
  Latency secondBefore;  // the second user's latency just before the attack
  Held held;
  Sample after;
  Latency secondAfter;  // and once the target has recovered
  std::vector<std::string> notes;
  std::vector<Check> checks;

  void judge(bool passed, const std::string& text) { checks.push_back({passed, text}); }
};

// A daemon and a host of "svc", both root, on a socket other users can reach.
class Bench {
 public:
  Bench() = default;

  // Starts the host, lets other users into the folder, and notes what the two hold when idle.
  bool start() {
    if (manager_.daemonPid() <= 0) return false;
    if (::chmod(manager_.folder().c_str(), 0755) < 0) return false;
    host_ = manager_.startEcho({kServiceName});
    if (host_ <= 0) return false;
    idle_[0] = descriptorCount(manager_.daemonPid());
    idle_[1] = descriptorCount(host_);
    runRound(kRoundTimeoutMs);  // the first round's allocations are not the attacks' doing
    settle(Target::kDaemon, idle_[0]);
    settle(Target::kHost, idle_[1]);
    return true;
  }

  // Starts the daemon or the host again when an attack ended it. Says what it did in *note.
  bool ensureRunning(std::string* note) {
    if (!alive(manager_.daemonPid())) {
      *note = "restarted the daemon and the host, which had ended";
      manager_.stop(host_, SIGTERM);
      if (manager_.restartDaemon(SIGTERM) <= 0) return false;
      host_ = -1;
    } else if (!alive(host_)) {
      *note = "restarted the host, which had ended";
      manager_.stop(host_, SIGTERM);
      host_ = -1;
    } else {
      return true;
    }
    return start();
  }

  pid_t pid(Target target) const {
    return target == Target::kDaemon ? manager_.daemonPid() : host_;
  }

  // Starts a root host of more names for an attack; its connection counts in the daemon's level
  // at rest until stopHost.
  pid_t startHost(const std::vector<std::string>& names) {
    const pid_t host = manager_.startEcho(names);
    if (host > 0) ++idle_[0];
    return host;
  }
  void stopHost(pid_t host, int signal) {
    if (host <= 0) return;
    manager_.stop(host, signal);
    --idle_[0];
  }

  // Kills the daemon (its hosts connect again to the next one); then starts a new one.
  void killDaemon() { manager_.stopDaemon(SIGKILL); }
  bool startDaemon() { return manager_.startNewDaemon() > 0; }
  const std::string& socketPath() const { return manager_.socketPath(); }

  // Waits until the target holds no more than `level` descriptors, driving normal rounds between
  // checks: a target may only notice a closed connection while it serves. False at the deadline.
  bool settle(Target target, size_t level) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kSettleMs);
    for (;;) {
      for (int i = 0; i < 20; ++i) {
        if (descriptorCount(pid(target)) <= level) return true;
        sleepMs(10);
      }
      if (msUntil(deadline) == 0) return false;
      runRound(std::min(kRoundTimeoutMs, msUntil(deadline) + 1));
    }
  }

  // The target at rest before an attack.
  Sample baseline(Target target) {
    settle(target, idle_[target == Target::kDaemon ? 0 : 1]);
    return sample(pid(target));
  }

  // Samples the target for kHoldMs while the attackers hold, with a normal round running alongside
  // and, when `sampled`, the latency samplers. `midway`, when given, is done kMidwayMs in.
  Held hold(Target target, bool sampled = false, const std::function<void()>& midway = nullptr) {
    Held held;
    const pid_t watched = pid(target);
    const double cpuBefore = cpuSeconds(watched);
    const auto start = Clock::now();
    PendingChild round = startRound(kRoundTimeoutMs);
    PendingChild second;
    PendingChild root;
    if (sampled) {
      second = startSampler(socketPath(), kSecondUserUid, probeOf(target), kHoldMs);
      root = startSampler(socketPath(), 0, Probe::kCall, kHoldMs);
    }
    bool roundDone = false;
    bool midwayDone = !midway;
    held.peak = sample(watched);
    while (msSince(start) < kHoldMs) {
      if (!midwayDone && msSince(start) >= kMidwayMs) {
        midway();
        midwayDone = true;
      }
      if (roundDone) {
        sleepMs(kSampleEveryMs);
      } else {
        roundDone = finishChild(&round, kSampleEveryMs, &held.round);
      }
      const Sample now = sample(watched);
      held.peak.rssKiB = std::max(held.peak.rssKiB, now.rssKiB);
      held.peak.descriptors = std::max(held.peak.descriptors, now.descriptors);
    }
    const double cpuAfter = cpuSeconds(watched);
    held.seconds = msSince(start) / 1000;
    if (cpuBefore >= 0 && cpuAfter >= 0) held.cpuSeconds = cpuAfter - cpuBefore;
    while (!roundDone) roundDone = finishChild(&round, kRoundTimeoutMs, &held.round);
    held.second = awaitChild<Latency>(&second);
    held.root = awaitChild<Latency>(&root);
    return held;
  }

  // The target once the attackers are gone and it has closed what they left.
  Sample recover(Target target, const Sample& before, Row* row) {
    if (!settle(target, before.descriptors)) {
      row->notes.push_back(
          format("descriptors still above %zu after %d ms", before.descriptors, kSettleMs));
    }
    return sample(pid(target));
  }

 private:
  TestManager manager_;
  pid_t host_ = -1;
  size_t idle_[2] = {0, 0};  // descriptors of the daemon and the host at rest
};

// A root host of more names, started for one attack and stopped when the attack ends.
class ExtraHost {
 public:
  ExtraHost(Bench& bench, const std::vector<std::string>& names)
      : bench_(bench), pid_(bench.startHost(names)) {}
  ~ExtraHost() { stop(SIGTERM); }
  ExtraHost(const ExtraHost&) = delete;
  ExtraHost& operator=(const ExtraHost&) = delete;

  bool started() const { return pid_ > 0; }
  // Ends it now; with SIGKILL, as a host that dies.
  void stop(int signal) {
    bench_.stopHost(pid_, signal);
    pid_ = -1;
  }

 private:
  Bench& bench_;
  pid_t pid_;
};

// `count` names of kNameLength characters: the prefix, a dot, then a number padded with zeros.
std::vector<std::string> longNames(const char* prefix, int count) {
  const int digits = kNameLength - static_cast<int>(std::strlen(prefix)) - 1;
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back(format("%s.%0*d", prefix, digits, i));
  return names;
}

// Whether an attack's host of `count` names started; a row whose host did not says so.
bool hostStarted(const ExtraHost& host, int count, Row* row) {
  if (host.started()) return true;
  row->judge(false, format("a root host of %d names did not start", count));
  return false;
}

// Judging.

void judgeServed(Row* row) {
  row->judge(row->held.round.outcome == kServed,
             "a normal client while held: " + roundText(row->held.round));
}

void judgeCpu(Row* row) {
  row->judge(
      row->held.cpuSeconds >= 0 && row->held.cpuSeconds < kIdleMaxCpuSeconds,
      format("%s CPU while held %.2f s over %.1f s, target under %.1f s", targetName(row->target),
             row->held.cpuSeconds, row->held.seconds, kIdleMaxCpuSeconds));
}

void judgeAfter(Row* row) {
  if (row->after.rssKiB < 0) {
    row->judge(false, format("the %s is gone after the attack", targetName(row->target)));
    return;
  }
  row->judge(row->after.rssKiB <= row->before.rssKiB + kAfterToleranceKiB,
             format("RSS after %ld KiB, target within %ld KiB of %ld KiB before", row->after.rssKiB,
                    kAfterToleranceKiB, row->before.rssKiB));
  row->judge(row->after.descriptors <= row->before.descriptors + kAfterToleranceDescriptors,
             format("descriptors after %zu, target within %zu of %zu before",
                    row->after.descriptors, kAfterToleranceDescriptors, row->before.descriptors));
}

// Whether every round of a sampler was answered within boundMs, or (p99) 99 % of them were.
void judgeLatency(Row* row, const Latency& latency, const std::string& who, bool p99,
                  double boundMs) {
  if (latency.rounds == 0) {
    row->judge(false, who + " while held: the sampler did not report");
  } else if (p99) {
    row->judge(latency.p99Ms < boundMs, format("%s while held: p99 %.1f ms, target under %.0f ms",
                                               who.c_str(), latency.p99Ms, boundMs));
  } else {
    row->judge(latency.failed == 0 && latency.maxMs < boundMs,
               format("%s while held: max %.1f ms, %ld of %ld rounds failed, target every round "
                      "within %.0f ms",
                      who.c_str(), latency.maxMs, latency.failed, latency.rounds, boundMs));
  }
}

void judgeRoot(Row* row) { judgeLatency(row, row->held.root, "root's call", false, kRootWithinMs); }

void judgeSecond(Row* row, bool p99, double boundMs) {
  judgeLatency(row, row->held.second,
               format("uid %u's %s", kSecondUserUid, probeName(probeOf(row->target))), p99,
               boundMs);
}

// Holds (see Bench::hold), dismisses the attackers and takes the figures after; a row that
// samples has the second user's latency taken before the attackers come and after they go.
void holdAndRecover(Bench& bench, std::vector<Attacker>* attackers, Row* row,
                    const std::function<void()>& midway) {
  row->held = bench.hold(row->target, row->sampled, midway);
  dismissAll(attackers);
  row->after = bench.recover(row->target, row->before, row);
  if (row->sampled) row->secondAfter = sampleSecondUser(bench.socketPath(), row->target);
}

void takeBaseline(Bench& bench, Row* row) {
  row->before = bench.baseline(row->target);
  if (row->sampled) row->secondBefore = sampleSecondUser(bench.socketPath(), row->target);
}

// Takes the figures before, starts the waves, holds and takes the figures after; the attack's own
// checks are added by the caller.
void runWaves(Bench& bench, const std::vector<Wave>& waves, Row* row, Tally* tally,
              const std::function<void()>& midway = nullptr) {
  takeBaseline(bench, row);
  std::vector<Attacker> attackers;
  if (!unleash(waves, &attackers, tally)) {
    row->notes.push_back(format("an attacker was not ready within %d ms", kReadyTimeoutMs));
  }
  holdAndRecover(bench, &attackers, row, midway);
}

// An attack body that opens the number of sockets it is given.
using CountedBody = std::function<Tally(long count, Clock::time_point, std::vector<UniqueFd>*)>;

// The waves of one user that together open `count` sockets, each flooding them as `flood` says
// (see Wave).
std::vector<Wave> wavesOf(uid_t uid, long count, Row* row, const CountedBody& body,
                          const std::optional<std::string>& flood = std::nullopt) {
  long hardLimit = 0;
  const std::vector<long> split = shares(count, &hardLimit);
  if (split.empty()) {
    row->notes.push_back(format("impossible here: the hard descriptor limit is %ld", hardLimit));
  } else if (split.size() > 1) {
    row->notes.push_back(
        format("spread over %zu processes of uid %u: the hard descriptor limit "
               "is %ld per process",
               split.size(), uid, hardLimit));
  }
  std::vector<Wave> waves;
  for (long share : split) {
    waves.push_back({uid,
                     [body, share](Clock::time_point deadline, std::vector<UniqueFd>* held) {
                       return body(share, deadline, held);
                     },
                     flood});
  }
  return waves;
}

// Connections to the daemon, firstBytes sent on each (see openConnections).
CountedBody connectionsSending(const std::string& path, const std::string& firstBytes) {
  return [path, firstBytes](long count, Clock::time_point deadline, std::vector<UniqueFd>* held) {
    return openConnections(path, count, firstBytes, deadline, held);
  };
}

// Sockets to the host of "svc" (see connectToHost).
CountedBody hostSockets(const std::string& path, const Location& location) {
  return [path, location](long count, Clock::time_point deadline, std::vector<UniqueFd>* held) {
    return connectToHost(path, location.hostId, count, deadline, held);
  };
}

// Finds "svc" before a host attack; a row whose attack cannot start says so.
bool locateBefore(const std::string& path, Row* row, Location* location) {
  if (locate(path, location)) return true;
  row->judge(false, "svc cannot be found before the attack");
  return false;
}

void noteConnections(Row* row, const Tally& tally) {
  row->notes.push_back(
      format("%ld connections held, %ld of them closed by the daemon, %ld not made", tally.held,
             tally.closed, tally.refused));
}

// The attacks.

Row headerFlood(Bench& bench) {
  Row row{1, "1 MiB headers x2000", Target::kDaemon};
  const std::string path = bench.socketPath();
  const std::string bytes = frameHeader(kRequest, kFindService, kMaxParcelBytes) + "x";
  Tally tally;
  runWaves(bench,
           wavesOf(kAttackerUid, kHeaderFloodConnections, &row, connectionsSending(path, bytes)),
           &row, &tally);
  noteConnections(&row, tally);
  row.judge(row.held.peak.rssKiB >= 0 && row.held.peak.rssKiB < kHeaderFloodMaxKiB,
            format("daemon RSS while held %ld KiB, target under %ld KiB", row.held.peak.rssKiB,
                   kHeaderFloodMaxKiB));
  judgeAfter(&row);
  return row;
}

Row idleConnections(Bench& bench) {
  Row row{2, "idle connections x1000", Target::kDaemon};
  const std::string path = bench.socketPath();
  Tally tally;
  runWaves(bench, wavesOf(kAttackerUid, kIdleConnections, &row, connectionsSending(path, "")), &row,
           &tally);
  noteConnections(&row, tally);
  judgeCpu(&row);
  judgeServed(&row);
  judgeAfter(&row);
  return row;
}

// Lowers the daemon's soft descriptor limit to its open count plus kLimitHeadroom. Returns the
// new limit, or 0 (errno set) when it cannot be changed; stores the limits it had in *previous.
rlim_t lowerLimit(pid_t daemon, rlimit* previous) {
  if (::prlimit(daemon, RLIMIT_NOFILE, nullptr, previous) < 0) return 0;
  rlimit lowered = *previous;
  lowered.rlim_cur = descriptorCount(daemon) + kLimitHeadroom;
  return ::prlimit(daemon, RLIMIT_NOFILE, &lowered, nullptr) < 0 ? 0 : lowered.rlim_cur;
}

// Waits for a process that is not a child of ours to end. Returns the milliseconds it took, or -1
// when it still runs after timeoutMs.
double exitTime(pid_t pid, Clock::time_point since, int timeoutMs) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return errno == ESRCH ? msSince(since) : -1;
  pollfd watched{pidfd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&watched, 1, msUntil(since + std::chrono::milliseconds(timeoutMs)));
  } while (ready < 0 && errno == EINTR);
  ::close(pidfd);
  return ready > 0 ? msSince(since) : -1;
}

// Run last: it ends the daemon.
Row descriptorLimit(Bench& bench) {
  Row row{3, "daemon at descriptor limit", Target::kDaemon};
  const std::string path = bench.socketPath();
  const pid_t daemon = bench.pid(Target::kDaemon);
  const AttackBody untilRefused = [path](Clock::time_point deadline, std::vector<UniqueFd>* held) {
    return connectUntilRefused(path, deadline, held);
  };

  row.before = bench.baseline(row.target);
  rlimit previous;
  const rlim_t lowered = lowerLimit(daemon, &previous);
  if (lowered == 0) {
    row.judge(false,
              format("cannot change the daemon's descriptor limit: %s", std::strerror(errno)));
    return row;
  }
  row.notes.push_back(format("daemon descriptor limit lowered to %llu, its open count plus %ld",
                             static_cast<unsigned long long>(lowered), kLimitHeadroom));
  std::vector<Attacker> attackers;
  Tally first;
  Tally second;
  if (!unleash({{kAttackerUid, untilRefused}}, &attackers, &first) ||
      !unleash({{kSecondAttackerUid, untilRefused}}, &attackers, &second)) {
    row.notes.push_back("an attacker was not ready in time");
  }
  row.notes.push_back(format("accepted: %ld from uid %u, then %ld from uid %u", first.held,
                             kAttackerUid, second.held, kSecondAttackerUid));
  row.held = bench.hold(row.target);
  dismissAll(&attackers);
  ::prlimit(daemon, RLIMIT_NOFILE, &previous, nullptr);
  row.after = bench.recover(row.target, row.before, &row);
  judgeCpu(&row);
  judgeServed(&row);
  judgeAfter(&row);

  // Again at the limit, now told to stop.
  Tally again;
  if (lowerLimit(daemon, &previous) == 0 ||
      !unleash({{kAttackerUid, untilRefused}}, &attackers, &again)) {
    row.notes.push_back("could not bring the daemon to its limit a second time");
  }
  const auto signalled = Clock::now();
  ::kill(daemon, SIGTERM);
  const double exitMs = exitTime(daemon, signalled, kExitWaitMs);
  dismissAll(&attackers);
  // A daemon that did not obey may yet, with its descriptors back.
  ::prlimit(daemon, RLIMIT_NOFILE, &previous, nullptr);
  row.judge(exitMs >= 0 && exitMs < kExitWithinMs,
            exitMs < 0 ? format("SIGTERM at the limit (%ld connections held): still running "
                                "after %d ms, target under %.0f ms",
                                again.held, kExitWaitMs, kExitWithinMs)
                       : format("SIGTERM at the limit (%ld connections held): exited in %.1f ms, "
                                "target under %.0f ms",
                                again.held, exitMs, kExitWithinMs));
  return row;
}

Row connectToHostFlood(Bench& bench) {
  Row row{4, "connect-to-host x20000", Target::kHost};
  const std::string path = bench.socketPath();
  Location location;
  if (!locateBefore(path, &row, &location)) return row;
  rlimit hostLimit;
  if (::prlimit(bench.pid(Target::kHost), RLIMIT_NOFILE, nullptr, &hostLimit) == 0) {
    row.notes.push_back(format("the host's descriptor limit is %llu",
                               static_cast<unsigned long long>(hostLimit.rlim_cur)));
  }
  const pid_t host = bench.pid(Target::kHost);
  Tally tally;
  runWaves(bench, wavesOf(kAttackerUid, kConnectToHostRequests, &row, hostSockets(path, location)),
           &row, &tally);
  row.notes.push_back(
      format("%ld sockets received and held, %ld refused, %ld unanswered, %ld "
             "descriptors lost to the attacker's own limit",
             tally.held, tally.refused, tally.unanswered, tally.lost));
  const bool hostAlive = alive(host);
  row.judge(hostAlive, hostAlive ? "the host is alive afterwards" : "the host has ended");
  row.judge(row.held.round.outcome == kServed && row.held.round.ms < kServedWithinMs,
            "a normal client while held: " + roundText(row.held.round) +
                format(", target within %.0f ms", kServedWithinMs));
  judgeAfter(&row);
  return row;
}

Row nonReadingClients(Bench& bench) {
  Row row{5, "non-reading x300, 10 uids", Target::kHost};
  const std::string path = bench.socketPath();
  Location location;
  if (!locateBefore(path, &row, &location)) return row;
  // The clients come from several users, so that the host's cap per user does not turn most of
  // them away and its bound on the bytes of all clients together is what holds.
  std::vector<Wave> waves;
  for (uid_t i = 0; i < kHostFloodUsers; ++i) {
    const std::vector<Wave> ofUser = wavesOf(
        kAttackerUid - i, kHostFloodClients / kHostFloodUsers, &row,
        [path, location](long count, Clock::time_point deadline, std::vector<UniqueFd>* held) {
          return floodHost(path, location, count, deadline, held);
        });
    waves.insert(waves.end(), ofUser.begin(), ofUser.end());
  }
  Tally tally;
  runWaves(bench, waves, &row, &tally);
  row.notes.push_back(format(
      "%ld host sockets, %ld refused, %ld unanswered; %.1f MiB written, "
      "%ld sockets took the %zu MiB each was allowed",
      tally.held, tally.refused, tally.unanswered, static_cast<double>(tally.bytes) / (1024 * 1024),
      tally.capped, kHostFloodCapBytes / (1024 * 1024)));
  row.judge(row.held.peak.rssKiB >= 0 && row.held.peak.rssKiB < kHostFloodMaxKiB,
            format("host RSS while held %ld KiB, target under %ld KiB", row.held.peak.rssKiB,
                   kHostFloodMaxKiB));
  judgeServed(&row);
  judgeAfter(&row);
  return row;
}

// Registers two more names from a root tulkan-echo while an attack holds, and judges how long it
// took. Its wait for each registration is bounded by TULKAN_CALL_TIMEOUT.
void registerLate(Row* row) {
  const ScopedVariable timeout("TULKAN_CALL_TIMEOUT", "2");
  const auto start = Clock::now();
  RunResult started = run({programPath("tulkan-echo"), "--daemonize", "late.a", "late.b"});
  const double ms = msSince(start);
  if (started.status == 0) stopProcess(std::atoi(started.out.c_str()), SIGTERM);
  while (!started.err.empty() && started.err.back() == '\n') started.err.pop_back();
  row->judge(
      started.status == 0 && ms < kRootWithinMs,
      format("a root tulkan-echo while held: %s in %.1f ms, target registered within %.0f ms",
             started.status == 0 ? "registered two names" : started.err.c_str(), ms,
             kRootWithinMs));
}

Row unreadListings(Bench& bench) {
  Row row{6, "unread listings x256", Target::kDaemon, true};
  ExtraHost names(bench, longNames("listing", kListedNames));
  if (!hostStarted(names, kListedNames, &row)) return row;
  std::string lists;
  for (int i = 0; i < kListsPerConnection; ++i) lists += request(kListNames, absentNameParcel());
  Tally tally;
  runWaves(
      bench,
      wavesOf(kAttackerUid, kUserConnections, &row, connectionsSending(bench.socketPath(), lists)),
      &row, &tally, [&row] { registerLate(&row); });
  noteConnections(&row, tally);
  row.judge(row.held.peak.rssKiB >= 0 && row.held.peak.rssKiB < kUnreadListingsMaxKiB,
            format("daemon RSS while held %ld KiB, target under %ld KiB", row.held.peak.rssKiB,
                   kUnreadListingsMaxKiB));
  judgeRoot(&row);
  return row;
}

// How many names the daemon lists now, a page at a time on one connection; -1 when a page does
// not come.
long countListed(const std::string& path) {
  const UniqueFd socket = connectNow(path);
  if (!socket.valid()) return -1;
  std::optional<String16> after;
  for (long listed = 0;;) {
    Parcel data;
    data.writeOptionalString16(after);
    Reply reply;
    if (transact(socket.get(), kListNames, data, &reply) != Outcome::kAnswered ||
        reply.status != kOk) {
      return -1;
    }
    Parcel page(std::move(reply.data));
    const int32_t count = page.readInt32();
    for (int32_t i = 0; i < count && !page.hasError(); ++i) after = page.readString16();
    const bool more = page.readInt32() != 0;
    if (page.hasError()) return -1;
    listed += count;
    if (!more || count <= 0) return listed;
  }
}

// Whether the daemon finds name now.
bool found(const std::string& path, const std::string& name) {
  const UniqueFd socket = connectNow(path);
  Reply reply;
  return socket.valid() &&
         transact(socket.get(), kFindService, nameParcel(name), &reply) == Outcome::kAnswered &&
         reply.status == kOk;
}

// Waits for `expected` names to be listed, lastName the last a host registers again (it does so in
// the order it first did): it is looked for every kRestorePollMs, a lighter load than listings,
// and once found every name is counted. Returns the ms that took, or -1 when kRestoreWaitMs went
// by first; *listed is the last count that came.
double timeUntilListed(const std::string& path, const std::string& lastName, long expected,
                       long* listed) {
  const auto start = Clock::now();
  for (;;) {
    const bool timedOut = msSince(start) >= kRestoreWaitMs;
    if (timedOut || found(path, lastName)) {
      const long now = countListed(path);
      if (now >= 0) *listed = now;
      if (*listed >= expected) return msSince(start);
      if (timedOut) return -1;
    }
    sleepMs(kRestorePollMs);
  }
}

// The daemon is killed under a host of kRestartNames names and started again; the watches are
// opened as soon as it listens, while the hosts connect again. Its figures before are the old
// daemon's.
Row restartWithWatches(Bench& bench) {
  Row row{7, "restart, unread watches x256", Target::kDaemon, true};
  const std::vector<std::string> registered = longNames("restart", kRestartNames);
  ExtraHost names(bench, registered);
  if (!hostStarted(names, kRestartNames, &row)) return row;
  const std::string path = bench.socketPath();
  const std::string watch = request(kWatchNames, absentNameParcel());
  takeBaseline(bench, &row);
  bench.killDaemon();
  const std::vector<Wave> waves =
      wavesOf(kAttackerUid, kUserConnections, &row,
              [path, watch](long count, Clock::time_point deadline, std::vector<UniqueFd>* held) {
                return openOnceListening(path, count, watch, deadline, held);
              });
  std::vector<Attacker> attackers;
  for (const Wave& wave : waves) attackers.push_back(startAttacker(wave));
  if (!bench.startDaemon()) {
    dismissAll(&attackers);
    row.judge(false, "the daemon did not start again");
    return row;
  }
  const long expected = kRestartNames + 1;  // and svc
  long listed = 0;
  const double restoredMs = timeUntilListed(path, registered.back(), expected, &listed);
  Tally tally;
  for (const Attacker& attacker : attackers) {
    Tally one;
    if (!awaitReady(attacker, kReadyTimeoutMs, &one)) {
      row.notes.push_back(format("an attacker was not ready within %d ms", kReadyTimeoutMs));
    }
    tally.add(one);
  }
  noteConnections(&row, tally);
  row.notes.push_back("the figures before are the killed daemon's, the others the new one's");
  holdAndRecover(bench, &attackers, &row, nullptr);
  row.judge(restoredMs >= 0 && restoredMs < kRootWithinMs,
            restoredMs >= 0
                ? format("all %ld names listed %.1f ms after the new daemon was ready, target "
                         "under %.0f ms",
                         expected, restoredMs, kRootWithinMs)
                : format("%ld of %ld names listed %d ms after the new daemon was ready, target all "
                         "under %.0f ms",
                         listed, expected, kRestoreWaitMs, kRootWithinMs));
  judgeRoot(&row);
  return row;
}

Row unfinishedHostRequests(Bench& bench) {
  Row row{8, "unfinished 1 MiB x32", Target::kHost, true};
  const std::string path = bench.socketPath();
  Location location;
  if (!locateBefore(path, &row, &location)) return row;
  Tally tally;
  runWaves(bench,
           wavesOf(kAttackerUid, kUserHostSockets, &row,
                   [path, location](long count, Clock::time_point deadline,
                                    std::vector<UniqueFd>* held) {
                     return unfinishedRequests(path, location, count, deadline, held);
                   }),
           &row, &tally);
  row.notes.push_back(format(
      "%ld host sockets, %ld refused, %ld unanswered; %.1f MiB of requests "
      "sent and never finished, %ld sockets took all %zu KiB",
      tally.held, tally.refused, tally.unanswered, static_cast<double>(tally.bytes) / (1024 * 1024),
      tally.capped, (kUnfinishedBytes + kFrameHeaderBytes) / 1024));
  judgeRoot(&row);
  judgeSecond(&row, false, kEachWithinMs);
  judgeSecond(&row, true, kHostP99Ms);
  return row;
}

Row listingFlood(Bench& bench) {
  Row row{9, "listing flood x256", Target::kDaemon, true};
  ExtraHost names(bench, longNames("listing", kListedNames));
  if (!hostStarted(names, kListedNames, &row)) return row;
  Tally tally;
  runWaves(bench,
           wavesOf(kAttackerUid, kUserConnections, &row, connectionsSending(bench.socketPath(), ""),
                   request(kListNames, absentNameParcel())),
           &row, &tally);
  noteConnections(&row, tally);
  judgeSecond(&row, true, kDaemonP99Ms);
  judgeRoot(&row);
  return row;
}

Row interfaceQueryFlood(Bench& bench) {
  Row row{10, "interface queries x32", Target::kHost, true};
  const std::string path = bench.socketPath();
  Location location;
  if (!locateBefore(path, &row, &location)) return row;
  Tally tally;
  runWaves(bench,
           wavesOf(kAttackerUid, kUserHostSockets, &row, hostSockets(path, location),
                   frameHeader(kRequest, INTERFACE_QUERY_CODE, 0,
                               static_cast<uint32_t>(location.handle))),
           &row, &tally);
  row.notes.push_back(format("%ld host sockets, %ld refused, %ld unanswered", tally.held,
                             tally.refused, tally.unanswered));
  judgeSecond(&row, true, kHostP99Ms);
  judgeRoot(&row);
  return row;
}

// The host is killed kMidwayMs into the hold, its names all removed at once.
Row bigChange(Bench& bench) {
  Row row{11, "4,000 names go, watches x256", Target::kDaemon, true};
  ExtraHost names(bench, longNames("change", kBigChangeNames));
  if (!hostStarted(names, kBigChangeNames, &row)) return row;
  const std::string path = bench.socketPath();
  Tally tally;
  runWaves(bench,
           wavesOf(
               kAttackerUid, kUserConnections, &row,
               [path](long count, Clock::time_point deadline, std::vector<UniqueFd>* held) {
                 return openReadWatches(path, count, deadline, held);
               },
               std::string()),
           &row, &tally, [&names] { names.stop(SIGKILL); });
  noteConnections(&row, tally);
  if (tally.unanswered > 0) {
    row.notes.push_back(
        format("%ld watches did not get the names registered before the attack", tally.unanswered));
  }
  judgeSecond(&row, false, kEachWithinMs);
  judgeRoot(&row);
  return row;
}

// Output.

std::string kib(long value) { return value < 0 ? "-" : std::to_string(value); }

std::string descriptors(const Sample& sample) {
  return sample.rssKiB < 0 ? "-" : std::to_string(sample.descriptors);
}

// p50/p99 in ms, or "-" for a row that does not sample.
std::string percentiles(const Row& row, const Latency& latency) {
  if (!row.sampled) return "-";
  if (latency.rounds == 0) return "?";
  return format("%.1f/%.1f", latency.p50Ms, latency.p99Ms);
}

void printTable(const std::vector<Row>& rows) {
  std::printf("%-32s %-7s %-29s %-22s %-16s %-6s %-10s %-13s %s\n", "attack", "target",
              "RSS KiB before/held/after", "descriptors b/h/a", "CPU s (held s)", "served",
              "latency ms", "2nd p50/p99", "root p50/p99");
  for (const Row& row : rows) {
    const std::string rss =
        kib(row.before.rssKiB) + " / " + kib(row.held.peak.rssKiB) + " / " + kib(row.after.rssKiB);
    const std::string fds = descriptors(row.before) + " / " + descriptors(row.held.peak) + " / " +
                            descriptors(row.after);
    const std::string cpu = row.held.cpuSeconds < 0
                                ? "-"
                                : format("%.2f (%.1f)", row.held.cpuSeconds, row.held.seconds);
    const bool held = row.held.seconds > 0;  // false when the attack could not start
    const std::string served = !held ? "-" : row.held.round.outcome == kServed ? "yes" : "no";
    const std::string latency = !held ? "-"
                                : row.held.round.outcome == kNoAnswer
                                    ? format(">%d", kRoundTimeoutMs)
                                    : format("%.1f", row.held.round.ms);
    std::printf("%-2d %-29s %-7s %-29s %-22s %-16s %-6s %-10s %-13s %s\n", row.number,
                row.attack.c_str(), targetName(row.target), rss.c_str(), fds.c_str(), cpu.c_str(),
                served.c_str(), latency.c_str(), percentiles(row, row.held.second).c_str(),
                percentiles(row, row.held.root).c_str());
    for (const std::string& note : row.notes) std::printf("    %s\n", note.c_str());
    if (row.sampled) {
      const std::string second =
          format("uid %u %s", kSecondUserUid, probeName(probeOf(row.target)));
      std::printf("    %s before: %s\n", second.c_str(), latencyText(row.secondBefore).c_str());
      std::printf("    %s while held: %s\n", second.c_str(), latencyText(row.held.second).c_str());
      std::printf("    %s after: %s\n", second.c_str(), latencyText(row.secondAfter).c_str());
      std::printf("    root call while held: %s\n", latencyText(row.held.root).c_str());
    }
    for (const Check& check : row.checks) {
      std::printf("    %s: %s\n", check.passed ? "PASS" : "FAIL", check.text.c_str());
    }
  }
}

int runBench() {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "attack_bench: must run as root, to act as other users\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  Bench bench;
  if (!bench.start()) {
    std::fprintf(stderr, "attack_bench: the daemon or the host did not start\n");
    return 2;
  }
  // The descriptor-limit attack ends the daemon, so it comes last.
  Row (*const attacks[])(Bench&) = {
      headerFlood,         idleConnections,    connectToHostFlood,     nonReadingClients,
      unreadListings,      restartWithWatches, unfinishedHostRequests, listingFlood,
      interfaceQueryFlood, bigChange,          descriptorLimit};
  std::vector<Row> rows;
  for (const auto attack : attacks) {
    std::string restarted;
    if (!bench.ensureRunning(&restarted)) {
      std::fprintf(stderr, "attack_bench: the daemon or the host did not start again\n");
      break;
    }
    rows.push_back(attack(bench));
    if (!restarted.empty()) rows.back().notes.insert(rows.back().notes.begin(), restarted);
    std::fprintf(stderr, "attack_bench: attack %d done\n", rows.back().number);
  }
  std::sort(rows.begin(), rows.end(),
            [](const Row& a, const Row& b) { return a.number < b.number; });
  printTable(rows);
  const bool passed = rows.size() == std::size(attacks) &&
                      std::all_of(rows.begin(), rows.end(), [](const Row& row) {
                        return std::all_of(row.checks.begin(), row.checks.end(),
                                           [](const Check& check) { return check.passed; });
                      });
  std::printf("%s\n", passed ? "every target met" : "some targets missed");
  return passed ? 0 : 1;
}

}  // namespace
}  // namespace tulkan::testing

int main() { return tulkan::testing::runBench(); }
