// What an unprivileged local user can do to a root daemon and a root host, and what it cannot:
// every client here runs as uid 65534 (or 65533 for a second user) in a process forked from the
// test, against a tulkand and a tulkan-echo started as root. The limits hold, the daemon and the
// host keep serving everyone else, and a host learns who each caller really is.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/api/binder.h"
#include "platform/api/credentials.h"
#include "platform/api/service_host.h"
#include "platform/internal/channel.h"
#include "platform/internal/protocol.h"
#include "platform/internal/transport.h"
#include "testing/processes.h"
#include "testing/raw_frames.h"

namespace tulkan::testing {
namespace {

constexpr uid_t kNobody = 65534;
constexpr uid_t kOtherUser = 65533;
// A hang guard on every reply awaited: far beyond what an answer takes.
constexpr std::chrono::milliseconds kReplyBound{10000};
// The code tulkan-echo answers with the very bytes it received.
constexpr uint32_t kEchoCode = 1;

std::vector<uint8_t> nameData(const char* name) {
  Parcel data;
  data.writeString16(String16(name));
  return data.bytes();
}

std::vector<uint8_t> hostData(int32_t hostId) {
  Parcel data;
  data.writeInt32(hostId);
  return data.bytes();
}

// Where a service lives, as the daemon's find reply says.
struct Found {
  int32_t status = kNameNotFound;
  int32_t hostId = 0;
  int32_t handle = 0;
};

Found findService(Channel& manager, const char* name) {
  Parcel data(nameData(name));
  Parcel reply;
  Found found;
  found.status = manager.transact(0, kFindService, data, reply, 0);
  found.hostId = reply.readInt32();
  found.handle = reply.readInt32();
  return found;
}

// Asks the daemon for a socket to a host. Returns the status; *socket receives the descriptor.
int32_t connectToHost(Channel& manager, int32_t hostId, UniqueFd* socket) {
  Parcel data(hostData(hostId));
  Parcel reply;
  return manager.transact(0, kConnectToHost, data, reply, 0, socket);
}

// Sends an echo transaction through a host socket. Returns "" when the same bytes came back.
std::string echoThrough(Channel& host, int32_t handle, int32_t value) {
  Parcel data;
  data.writeInt32(value);
  Parcel reply;
  const int32_t status = host.transact(static_cast<uint32_t>(handle), kEchoCode, data, reply, 0);
  if (status != kOk) return "echo status " + std::to_string(status);
  return reply.bytes() == data.bytes() ? "" : "echo answered other bytes";
}

// A transaction to "svc" from this process through the platform, as any program makes it.
std::string echoThroughPlatform() {
  const sp<ServiceManager> manager = defaultServiceManager();
  if (manager == nullptr) return "no service manager";
  const sp<IBinder> service = manager->findService(String16("svc"));
  if (service == nullptr) return "svc not found";
  Parcel data;
  data.writeInt32(42);
  Parcel reply;
  const int32_t status = service->sendTransaction(kEchoCode, data, reply, 0);
  if (status != kOk) return "echo status " + std::to_string(status);
  return reply.bytes() == data.bytes() ? "" : "echo answered other bytes";
}

// Waits up to bound for the reply to the one request sent on socket. Returns its status, or the
// platform status of the failure (kTimedOut when nothing came).
int32_t awaitReply(int socket, std::chrono::milliseconds bound) {
  FrameReader reader(true);
  Frame reply;
  const int32_t status = receiveFrame(socket, reader, &reply, Deadline::after(bound)).code();
  return status == kOk ? static_cast<int32_t>(reply.header.code) : status;
}

// The daemon and one tulkan-echo hosting "svc", both root, in a folder other users may enter.
class UnprivilegedClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  }

  // Starts the daemon with the given arguments and the host. Call through ASSERT_NO_FATAL_FAILURE.
  void start(std::vector<std::string> daemonArguments = {}) {
    manager_ = std::make_unique<TestManager>(std::move(daemonArguments));
    ASSERT_GT(manager_->daemonPid(), 0);
    echo_ = manager_->startEcho({"svc"});
    ASSERT_GT(echo_, 0);
  }

  UniqueFd connect() const {
    return testing::connectedTo(manager_->socketPath(), Deadline::after(kReplyBound));
  }
  std::unique_ptr<Channel> channel() const {
    return std::make_unique<Channel>(connect(), kReplyBound);
  }

  // A connection the daemon has answered on. Returns "" or why not.
  std::string answeredConnection(std::deque<Channel>* held) const {
    held->emplace_back(connect(), kReplyBound);
    const int32_t status = findService(held->back(), "svc").status;
    return status == kOk ? "" : "find status " + std::to_string(status);
  }

  // A new connection the daemon has answered on, closed again. Returns "" or why not.
  std::string answeredOnce() const {
    std::deque<Channel> held;
    return answeredConnection(&held);
  }

  // A new connection that the daemon closes at once. Returns "" or why not.
  std::string closedAtOnce() const {
    const UniqueFd socket = connect();
    if (!socket.valid()) return "could not connect";
    return closedByPeer(socket.get()) ? "" : "was left open";
  }

  // Waits, with round trips on probe as pauses, until the daemon holds at most baseline
  // descriptors: the connections closed so far are gone from it.
  void awaitDaemonDescriptors(size_t baseline, Channel& probe) const {
    const auto deadline = std::chrono::steady_clock::now() + kReplyBound;
    while (descriptorCount(manager_->daemonPid()) > baseline) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "connections left open";
      ASSERT_EQ(findService(probe, "svc").status, kOk);
    }
  }

  std::unique_ptr<TestManager> manager_;
  pid_t echo_ = -1;
};

// The daemon's limits on connections per user and in total: connections beyond them are accepted
// and closed at once, and everyone within them is still served.
class ConnectionLimitsTest : public UnprivilegedClientsTest {
 protected:
  // The body of a user's process that opens count connections the daemon answers and finds the
  // next one closed at once. It reports "holding COUNT" and holds them until the go-ahead.
  std::function<std::string(UserProcess::Link&)> holdingAtTheLimit(int count) const {
    return [this, count](UserProcess::Link& link) -> std::string {
      std::deque<Channel> held;
      for (int i = 1; i <= count; ++i) {
        const std::string failure = answeredConnection(&held);
        if (!failure.empty()) return "connection " + std::to_string(i) + ": " + failure;
      }
      if (std::string failure = closedAtOnce(); !failure.empty()) {
        return "connection " + std::to_string(count + 1) + " " + failure;
      }
      link.report("holding " + std::to_string(count));
      if (!link.awaitGo()) return "no go-ahead";
      return "";
    };
  }
};

TEST_F(ConnectionLimitsTest, AUserBeyondItsConnectionsIsClosedWhileOthersAreServed) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::unique_ptr<Channel> probe = channel();
  ASSERT_EQ(findService(*probe, "svc").status, kOk);
  const size_t baseline = descriptorCount(manager_->daemonPid());

  UserProcess hog(kNobody, holdingAtTheLimit(256));
  ASSERT_EQ(hog.nextReport(), "holding 256");

  EXPECT_EQ(runAsUser(kOtherUser, [&] { return answeredOnce(); }), "");
  EXPECT_EQ(manager_->tulkan({"list"}),
            (ExpectedRun{.out = "Found 1 services:\n0\tsvc: [tulkan.IEcho]\n", .status = 0}));
  EXPECT_EQ(echoThroughPlatform(), "");

  hog.go();
  EXPECT_EQ(hog.finish(), "");
  ASSERT_NO_FATAL_FAILURE(awaitDaemonDescriptors(baseline, *probe));
  EXPECT_EQ(runAsUser(kNobody, [&] { return answeredOnce(); }), "");
}

TEST_F(ConnectionLimitsTest, ALoweredUserLimitCountsEveryProcessOfTheUser) {
  ASSERT_NO_FATAL_FAILURE(start({"--max-connections-per-user", "8"}));
  UserProcess hog(kNobody, holdingAtTheLimit(8));
  ASSERT_EQ(hog.nextReport(), "holding 8");

  // Another process of the same user gets no more; another user and root are served.
  EXPECT_EQ(runAsUser(kNobody, [&] { return closedAtOnce(); }), "");
  EXPECT_EQ(runAsUser(kOtherUser, [&] { return answeredOnce(); }), "");
  EXPECT_EQ(echoThroughPlatform(), "");
  hog.go();
  EXPECT_EQ(hog.finish(), "");
}

TEST_F(ConnectionLimitsTest, BeyondTheTotalOtherUsersAreClosedUntilAConnectionEnds) {
  // The host's connection and two of root's, then three of another user's, make six.
  ASSERT_NO_FATAL_FAILURE(start({"--max-connections", "6"}));
  std::deque<Channel> rootHeld;
  ASSERT_EQ(answeredConnection(&rootHeld), "");
  ASSERT_EQ(answeredConnection(&rootHeld), "");
  UserProcess user(kNobody, holdingAtTheLimit(3));
  ASSERT_EQ(user.nextReport(), "holding 3");
  EXPECT_EQ(runAsUser(kOtherUser, [&] { return closedAtOnce(); }), "");
  const size_t full = descriptorCount(manager_->daemonPid());

  // Root, who may register names, is let in beyond the total: a host can always register.
  const pid_t second = manager_->startEcho({"second"});
  ASSERT_GT(second, 0);
  EXPECT_EQ(manager_->tulkan({"list"}).out,
            "Found 2 services:\n0\tsecond: [tulkan.IEcho]\n1\tsvc: [tulkan.IEcho]\n");

  // Once the second host and one of root's connections have gone, another user gets in.
  manager_->stop(second, SIGTERM);
  rootHeld.pop_back();
  ASSERT_NO_FATAL_FAILURE(awaitDaemonDescriptors(full - 1, rootHeld.front()));
  EXPECT_EQ(runAsUser(kOtherUser, [&] { return answeredOnce(); }), "");
  user.go();
  EXPECT_EQ(user.finish(), "");
}

// The daemon's requests are small: a frame announcing more than kMaxManagerRequestBytes is
// malformed, and the connection closes at its header.
class ManagerRequestSizeTest : public UnprivilegedClientsTest {};

TEST_F(ManagerRequestSizeTest, RequestsUpToTheLimitAreAnsweredLargerOnesClosedAtTheHeader) {
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(runAsUser(kNobody,
                      [&]() -> std::string {
                        const UniqueFd socket = connect();
                        const std::string unknown =
                            requestFrame(1000, std::vector<uint8_t>(kMaxManagerRequestBytes, 'p'));
                        if (!sendAll(socket.get(), unknown)) return "cannot send";
                        const int32_t unknownStatus = awaitReply(socket.get(), kReplyBound);
                        if (unknownStatus != kUnknownRequest) {
                          return "unknown code of 4096 bytes: " + std::to_string(unknownStatus);
                        }
                        // A lookup padded to the limit still parses: the name comes first.
                        std::vector<uint8_t> padded = nameData("svc");
                        padded.resize(kMaxManagerRequestBytes, 0);
                        if (!sendAll(socket.get(), requestFrame(kFindService, padded))) {
                          return "cannot send";
                        }
                        const int32_t findStatus = awaitReply(socket.get(), kReplyBound);
                        if (findStatus != kOk) {
                          return "lookup of 4096 bytes: " + std::to_string(findStatus);
                        }
                        return "";
                      }),
            "");
  // Nothing follows the headers but one byte: a daemon that waited for the data would hold the
  // connection open.
  const struct {
    uint32_t size;
    std::string body;
  } oversized[] = {{kMaxManagerRequestBytes + 1, ""}, {kMaxParcelBytes + 1, "x"}};
  for (const auto& frame : oversized) {
    SCOPED_TRACE(frame.size);
    EXPECT_EQ(
        runAsUser(kNobody,
                  [&]() -> std::string {
                    const UniqueFd socket = connect();
                    if (!sendAll(socket.get(),
                                 frameHeader(kRequest, kFindService, frame.size) + frame.body)) {
                      return "cannot send";
                    }
                    return closedByPeer(socket.get()) ? "" : "left open";
                  }),
        "");
  }
  EXPECT_EQ(echoThroughPlatform(), "");
}

// tulkan-echo (a ServiceHost with the default HostLimits) against a user who asks the daemon for
// more and more sockets to it, or sends it what it must not.
class HostClientsTest : public UnprivilegedClientsTest {
 protected:
  // The host id and handle of "svc", looked up through manager.
  static std::string findSvc(Channel& manager, Found* found) {
    *found = findService(manager, "svc");
    return found->status == kOk ? "" : "find status " + std::to_string(found->status);
  }
};

TEST_F(HostClientsTest, AUserGetsThirtyTwoClientsAndTheHostServesEveryoneElse) {
  ASSERT_NO_FATAL_FAILURE(start());
  UserProcess hog(kNobody, [&](UserProcess::Link& link) -> std::string {
    Channel manager(connect(), kReplyBound);
    Found svc;
    if (std::string failure = findSvc(manager, &svc); !failure.empty()) return failure;
    // One request at a time, each reply read, and each socket tried before the next request: the
    // host has then read every connection frame, so the daemon hands a socket every time. The
    // host serves the first 32 and closes the rest, which stay open here.
    std::deque<Channel> served;
    std::vector<UniqueFd> closed;
    for (int i = 1; i <= 100; ++i) {
      UniqueFd socket;
      const int32_t status = connectToHost(manager, svc.hostId, &socket);
      if (status != kOk || !socket.valid()) {
        return "request " + std::to_string(i) + ": status " + std::to_string(status);
      }
      if (i > 32) {
        if (!closedByPeer(socket.get())) return "socket " + std::to_string(i) + " was left open";
        closed.push_back(std::move(socket));
        continue;
      }
      served.emplace_back(std::move(socket), kReplyBound);
      if (std::string failure = echoThrough(served.back(), svc.handle, i); !failure.empty()) {
        return "socket " + std::to_string(i) + ": " + failure;
      }
    }
    link.report("holding 32");
    if (!link.awaitGo()) return "no go-ahead";
    // The host kept serving the first ones all along.
    return echoThrough(served.front(), svc.handle, 7);
  });
  ASSERT_EQ(hog.nextReport(), "holding 32");

  EXPECT_FALSE(waitForExit(echo_, 0)) << "tulkan-echo ended";
  EXPECT_EQ(echoThroughPlatform(), "");
  EXPECT_EQ(manager_->tulkan({"list"}).out, "Found 1 services:\n0\tsvc: [tulkan.IEcho]\n");
  EXPECT_EQ(runAsUser(kOtherUser, echoThroughPlatform), "");
  hog.go();
  EXPECT_EQ(hog.finish(), "");
}

TEST_F(HostClientsTest, APipelinedBurstGetsOneSocketAndBusyForTheRest) {
  ASSERT_NO_FATAL_FAILURE(start());
  constexpr int kBurst = 40;
  EXPECT_EQ(
      runAsUser(
          kNobody,
          [&]() -> std::string {
            const UniqueFd socket = connect();
            Channel lookup(connect(), kReplyBound);
            Found svc;
            if (std::string failure = findSvc(lookup, &svc); !failure.empty()) {
              return failure;
            }
            std::string burst;
            for (int i = 0; i < kBurst; ++i) {
              burst += requestFrame(kConnectToHost, hostData(svc.hostId));
            }
            if (!sendAll(socket.get(), burst)) return "cannot send";
            // Every reply in, none read yet: only then has the daemon answered the whole burst
            // without this client having read any of it.
            if (!awaitUnreadBytes(socket.get(), kBurst * kFrameHeaderBytes)) {
              return "the replies did not come";
            }
            FrameReader reader(true);
            std::vector<UniqueFd> given;
            int busy = 0;
            for (int i = 0; i < kBurst; ++i) {
              Frame reply;
              const int32_t received =
                  receiveFrame(socket.get(), reader, &reply, Deadline::after(kReplyBound)).code();
              if (received != kOk) return "reply " + std::to_string(i + 1) + " lost";
              const auto status = static_cast<int32_t>(reply.header.code);
              if (status == kOk && reply.descriptors.size() == 1) {
                given.push_back(std::move(reply.descriptors[0]));
              } else if (status == kBusy && reply.descriptors.empty()) {
                ++busy;
              } else {
                return "reply " + std::to_string(i + 1) + ": status " + std::to_string(status);
              }
            }
            if (given.size() != 1 || busy != kBurst - 1) {
              return std::to_string(given.size()) + " sockets, " + std::to_string(busy) + " busy";
            }
            Channel first(std::move(given.front()), kReplyBound);
            if (std::string failure = echoThrough(first, svc.handle, 1); !failure.empty()) {
              return "the socket of the burst: " + failure;
            }
            // Its replies read, the connection gets a socket again.
            Channel manager(UniqueFd(::dup(socket.get())), kReplyBound);
            UniqueFd next;
            const int32_t status = connectToHost(manager, svc.hostId, &next);
            if (status != kOk || !next.valid()) {
              return "after the burst: status " + std::to_string(status);
            }
            Channel second(std::move(next), kReplyBound);
            return echoThrough(second, svc.handle, 2);
          }),
      "");
  EXPECT_EQ(echoThroughPlatform(), "");
}

// Lets a stopped process go on when the test ends, whatever happened.
struct ContinueAtEnd {
  pid_t pid;
  ~ContinueAtEnd() { ::kill(pid, SIGCONT); }
};

TEST_F(HostClientsTest, AHostThatDoesNotReadGetsNoMoreSocketsUntilItCatchesUp) {
  ASSERT_NO_FATAL_FAILURE(start());
  UserProcess user(kNobody, [&](UserProcess::Link& link) -> std::string {
    Channel manager(connect(), kReplyBound);
    Found svc;
    if (std::string failure = findSvc(manager, &svc); !failure.empty()) return failure;
    link.report("found");
    if (!link.awaitGo()) return "no go-ahead";
    // The host is stopped now: its connection frames pile up unread.
    std::vector<UniqueFd> sockets;
    int32_t status = kOk;
    while (status == kOk && sockets.size() < 2000) {
      UniqueFd socket;
      status = connectToHost(manager, svc.hostId, &socket);
      if (status == kOk) sockets.push_back(std::move(socket));
    }
    if (status != kBusy) return "status " + std::to_string(status) + " instead of busy";
    if (sockets.empty()) return "busy at once";
    link.report("busy after " + std::to_string(sockets.size()));
    if (!link.awaitGo()) return "no go-ahead";
    // Going on, the host reads every frame up to the last socket handed: that socket is either
    // served or closed, and nothing is left unread for the daemon to wait on.
    Channel last(std::move(sockets.back()), kReplyBound);
    const std::string lastEcho = echoThrough(last, svc.handle, 3);
    if (!lastEcho.empty() && lastEcho != "echo status " + std::to_string(kDeadPeer)) {
      return "the last socket: " + lastEcho;
    }
    UniqueFd again;
    status = connectToHost(manager, svc.hostId, &again);
    if (status != kOk || !again.valid()) {
      return "after the host read: status " + std::to_string(status);
    }
    Channel first(std::move(sockets.front()), kReplyBound);
    return echoThrough(first, svc.handle, 4);
  });
  ASSERT_EQ(user.nextReport(), "found");
  ASSERT_EQ(::kill(echo_, SIGSTOP), 0);
  ContinueAtEnd continueEcho{echo_};
  user.go();
  const std::string busy = user.nextReport();
  std::cout << "[host stopped] " << busy << " sockets" << std::endl;
  EXPECT_EQ(busy.rfind("busy after ", 0), 0u) << busy;
  ASSERT_EQ(::kill(echo_, SIGCONT), 0);
  user.go();
  EXPECT_EQ(user.finish(), "");
  EXPECT_EQ(echoThroughPlatform(), "");
}

TEST_F(HostClientsTest, AClientSendingAMalformedFrameIsClosedAndOthersServed) {
  ASSERT_NO_FATAL_FAILURE(start());
  const struct {
    const char* what;
    std::string bytes;
  } malformed[] = {
      {"unknown type", frameHeader(9, kEchoCode, 0, 1)},
      {"a reply", frameHeader(kReply, 0, 0, 1)},
      {"a connection frame", frameHeader(kConnection, 0, 0)},
      {"a size over the limit", frameHeader(kRequest, kEchoCode, kMaxParcelBytes + 1, 1) + "x"},
  };
  EXPECT_EQ(runAsUser(kNobody,
                      [&]() -> std::string {
                        Channel manager(connect(), kReplyBound);
                        Found svc;
                        if (std::string failure = findSvc(manager, &svc); !failure.empty()) {
                          return failure;
                        }
                        UniqueFd good;
                        if (connectToHost(manager, svc.hostId, &good) != kOk) return "no socket";
                        Channel served(std::move(good), kReplyBound);
                        for (const auto& frame : malformed) {
                          UniqueFd bad;
                          if (connectToHost(manager, svc.hostId, &bad) != kOk) return "no socket";
                          if (!sendAll(bad.get(), frame.bytes)) return "cannot send";
                          if (!closedByPeer(bad.get())) return std::string(frame.what) + ": open";
                          if (std::string failure = echoThrough(served, svc.handle, 5);
                              !failure.empty()) {
                            return std::string("after ") + frame.what + ": " + failure;
                          }
                        }
                        return "";
                      }),
            "");
  EXPECT_EQ(echoThroughPlatform(), "");
}

// A hosted object that answers every request with who sent it.
class WhoAmI : public HostedObject {
 public:
  WhoAmI() : HostedObject(String16("test.IWhoAmI")) {}

 protected:
  int32_t onRequest(const Credentials& caller, uint32_t /*code*/, Parcel& /*data*/, Parcel& reply,
                    uint32_t /*flags*/) override {
    reply.writeInt32(static_cast<int32_t>(caller.uid));
    reply.writeInt32(static_cast<int32_t>(caller.gid));
    reply.writeInt32(static_cast<int32_t>(caller.pid));
    return kOk;
  }
};

// The body of a root process forked from the test that hosts a WhoAmI as "whoami" through
// ServiceHost. It says "ready" on standard output once the name is registered.
void hostWhoAmI() {
  sp<ServiceHost> host;
  if (!ServiceHost::connect(&host).ok() ||
      host->registerService(String16("whoami"), makeShared<WhoAmI>()) != kOk ||
      ::write(STDOUT_FILENO, "ready\n", 6) != 6) {
    ::_exit(2);
  }
  [[maybe_unused]] const Status served = host->serve();
}

std::string described(uid_t uid, gid_t gid, pid_t pid) {
  return "uid " + std::to_string(uid) + " gid " + std::to_string(gid) + " pid " +
         std::to_string(pid);
}

// Who the host says sent a transaction through service.
std::string callerSeenBy(const sp<IBinder>& service) {
  Parcel data;
  Parcel reply;
  const int32_t status = service->sendTransaction(1, data, reply, 0);
  if (status != kOk) return "status " + std::to_string(status);
  const auto uid = static_cast<uid_t>(reply.readInt32());
  const auto gid = static_cast<gid_t>(reply.readInt32());
  const auto pid = static_cast<pid_t>(reply.readInt32());
  return reply.hasError() ? "a short reply" : described(uid, gid, pid);
}

// A host learns from each transaction who sent it: the uid, gid and pid the kernel reported for
// the caller, whichever connection the request came on.
class CallerIdentityTest : public UnprivilegedClientsTest {};

TEST_F(CallerIdentityTest, EachTransactionCarriesItsOwnCallersIdentity) {
  ASSERT_NO_FATAL_FAILURE(start());
  BackgroundProgram host(hostWhoAmI);
  ASSERT_EQ(host.nextLine(), "ready");
  const sp<ServiceManager> rootManager = defaultServiceManager();
  ASSERT_NE(rootManager, nullptr);
  const sp<IBinder> rootView = rootManager->findService(String16("whoami"));
  ASSERT_NE(rootView, nullptr);
  const std::string root = described(0, 0, ::getpid());
  EXPECT_EQ(callerSeenBy(rootView), root);

  // Each user calls in turn with root, each on a connection made before the others' calls.
  const auto caller = [](UserProcess::Link& link) -> std::string {
    const sp<ServiceManager> manager = defaultServiceManager();
    if (manager == nullptr) return "no service manager";
    const sp<IBinder> service = manager->findService(String16("whoami"));
    if (service == nullptr) return "whoami not found";
    const std::string self = described(::getuid(), ::getgid(), ::getpid());
    for (int round = 1; round <= 2; ++round) {
      const std::string seen = callerSeenBy(service);
      if (seen != self) return "round " + std::to_string(round) + ": " + seen + ", not " + self;
      link.report("called");
      if (!link.awaitGo()) return "no go-ahead";
    }
    return "";
  };
  UserProcess nobody(kNobody, caller);
  ASSERT_EQ(nobody.nextReport(), "called");
  EXPECT_EQ(callerSeenBy(rootView), root);
  UserProcess other(kOtherUser, caller);
  ASSERT_EQ(other.nextReport(), "called");
  EXPECT_EQ(callerSeenBy(rootView), root);
  nobody.go();
  ASSERT_EQ(nobody.nextReport(), "called");
  EXPECT_EQ(callerSeenBy(rootView), root);
  other.go();
  ASSERT_EQ(other.nextReport(), "called");
  EXPECT_EQ(callerSeenBy(rootView), root);
  nobody.go();
  other.go();
  EXPECT_EQ(nobody.finish(), "");
  EXPECT_EQ(other.finish(), "");
}

// The daemon at its descriptor limit, lowered from outside while it runs.
class DaemonDescriptorLimitTest : public UnprivilegedClientsTest {
 protected:
  // Opens the early connection, then lowers the daemon's limit to what it holds plus a few.
  void lowerLimit() {
    early_ = channel();
    ASSERT_EQ(findService(*early_, "svc").status, kOk);
    const rlim_t open = descriptorCount(manager_->daemonPid());
    ASSERT_GT(open, 0u);
    ASSERT_EQ(::prlimit(manager_->daemonPid(), RLIMIT_NOFILE, nullptr, &previous_), 0);
    rlimit lowered = previous_;
    lowered.rlim_cur = open + 4;
    ASSERT_EQ(::prlimit(manager_->daemonPid(), RLIMIT_NOFILE, &lowered, nullptr), 0);
  }

  // The attacker: connects until a connection is refused (closed at once, or left waiting in the
  // listener's queue for a few seconds) and reports it. After the go-ahead, when closeOne is set,
  // it closes one of its answered connections; then a connection of its must be answered again:
  // the waiting one, or a new one. Then it holds everything until the next go-ahead.
  std::function<std::string(UserProcess::Link&)> attacker(bool closeOne) const {
    return [this, closeOne](UserProcess::Link& link) -> std::string {
      std::deque<UniqueFd> answered;
      UniqueFd refused;
      int32_t refusal = kOk;
      for (int i = 0; i < 64 && refusal == kOk; ++i) {
        UniqueFd socket = connect();
        if (!socket.valid()) return "cannot connect";
        refusal = lookupStatus(socket.get(), std::chrono::seconds(3));
        if (refusal != kOk && refusal != kDeadPeer && refusal != kTimedOut) {
          return "connection " + std::to_string(i + 1) + ": status " + std::to_string(refusal);
        }
        if (refusal == kOk) {
          answered.push_back(std::move(socket));
        } else {
          refused = std::move(socket);
        }
      }
      if (refusal == kOk) return "64 connections answered: the limit did not hold";
      link.report("limit reached");
      if (!link.awaitGo()) return "no go-ahead";
      if (closeOne) {
        if (answered.empty()) return "no connection was answered before the limit";
        answered.pop_back();
      }
      if (std::string failure = answeredAgain(refused, refusal); !failure.empty()) return failure;
      link.report("answered");
      if (!link.awaitGo()) return "no go-ahead";
      return "";
    };
  }

  // Sends a lookup on socket and waits up to bound for its reply. Returns the reply's status, or
  // kDeadPeer when the daemon closed the connection, kTimedOut when nothing came.
  static int32_t lookupStatus(int socket, std::chrono::milliseconds bound) {
    if (!sendAll(socket, requestFrame(kFindService, nameData("svc")))) return kDeadPeer;
    return awaitReply(socket, bound);
  }

  // Once the daemon has room, a connection of this user is answered again: the one left waiting
  // in the listener's queue, or, when the refused one was closed, a new one. New ones made before
  // the daemon has freed its descriptor are closed like the refused one, and tried again.
  std::string answeredAgain(const UniqueFd& refused, int32_t refusal) const {
    if (refusal == kTimedOut) {
      const int32_t status = awaitReply(refused.get(), kReplyBound);
      return status == kOk ? "" : "the waiting connection: status " + std::to_string(status);
    }
    const auto deadline = std::chrono::steady_clock::now() + kReplyBound;
    while (std::chrono::steady_clock::now() < deadline) {
      const UniqueFd socket = connect();
      if (!socket.valid()) return "cannot connect";
      const int32_t status = lookupStatus(socket.get(), kReplyBound);
      if (status == kOk) return "";
      if (status != kDeadPeer) return "a new connection: status " + std::to_string(status);
    }
    return "no new connection answered";
  }

  // What the connection opened before the limit still gets: the lookup and the listing.
  void expectEarlyConnectionServed() {
    EXPECT_EQ(findService(*early_, "svc").status, kOk);
    Parcel fromStart;
    fromStart.writeInt32(-1);
    Parcel listing;
    ASSERT_EQ(early_->transact(0, kListNames, fromStart, listing, 0), kOk);
    EXPECT_EQ(listing.readInt32(), 1);
    EXPECT_EQ(listing.readString16(), String16("svc"));
    EXPECT_EQ(listing.readInt32(), 0);
    EXPECT_FALSE(listing.hasError());
  }

  // SIGTERM ends the daemon, which removes its socket.
  void expectStopsOnSigterm() {
    ASSERT_EQ(::kill(manager_->daemonPid(), SIGTERM), 0);
    EXPECT_TRUE(waitForExit(manager_->daemonPid(), 10)) << "tulkand still runs";
    EXPECT_NE(::access(manager_->socketPath().c_str(), F_OK), 0);
  }

  std::unique_ptr<Channel> early_;
  rlimit previous_{};
};

TEST_F(DaemonDescriptorLimitTest, ServesWhatItHasAndAcceptsAgainOnceTheLimitIsRaised) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(lowerLimit());
  UserProcess user(kNobody, attacker(false));
  ASSERT_EQ(user.nextReport(), "limit reached");
  ASSERT_NO_FATAL_FAILURE(expectEarlyConnectionServed());
  // Root, who may register names, still gets in on a spare descriptor.
  EXPECT_EQ(manager_->tulkan({"list"}).out, "Found 1 services:\n0\tsvc: [tulkan.IEcho]\n");

  ASSERT_EQ(::prlimit(manager_->daemonPid(), RLIMIT_NOFILE, &previous_, nullptr), 0);
  user.go();
  EXPECT_EQ(user.nextReport(), "answered");
  const std::unique_ptr<Channel> late = channel();
  EXPECT_EQ(findService(*late, "svc").status, kOk);
  expectStopsOnSigterm();
  user.go();
  EXPECT_EQ(user.finish(), "");
}

TEST_F(DaemonDescriptorLimitTest, AClosedConnectionMakesRoomAndSigtermEndsTheFullDaemon) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(lowerLimit());
  UserProcess user(kNobody, attacker(true));
  ASSERT_EQ(user.nextReport(), "limit reached");
  ASSERT_NO_FATAL_FAILURE(expectEarlyConnectionServed());
  user.go();
  EXPECT_EQ(user.nextReport(), "answered");

  // Root takes every spare descriptor, until its next connection waits in the listener's queue:
  // the daemon has stopped accepting.
  std::deque<UniqueFd> rootHeld;
  UniqueFd waiting;
  for (int i = 0; i < 16 && !waiting.valid(); ++i) {
    UniqueFd socket = connect();
    ASSERT_TRUE(socket.valid());
    const int32_t status = lookupStatus(socket.get(), std::chrono::seconds(3));
    ASSERT_TRUE(status == kOk || status == kTimedOut) << "root's connection: status " << status;
    if (status == kOk) {
      rootHeld.push_back(std::move(socket));
    } else {
      waiting = std::move(socket);
    }
  }
  ASSERT_TRUE(waiting.valid()) << "16 connections of root answered at the limit";
  ASSERT_NO_FATAL_FAILURE(expectEarlyConnectionServed());

  // A connection that closes makes room for the one that waited.
  if (!rootHeld.empty()) {
    rootHeld.pop_back();
  } else {
    early_.reset();
  }
  EXPECT_EQ(awaitReply(waiting.get(), kReplyBound), kOk);
  // Full again, with a connection waiting, the daemon still ends on SIGTERM.
  const UniqueFd another = connect();
  ASSERT_TRUE(another.valid());
  expectStopsOnSigterm();
  user.go();
  EXPECT_EQ(user.finish(), "");
}

// A manager that runs as another user could be a stand-in that user made: root's programs refuse
// it, and a host says so, naming the path and the user, rather than that nothing answers.
TEST(StandInManagerTest, RootsProgramsRefuseAManagerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const TempDir dir;
  // A folder of the other user's own, as its daemon wants one.
  const std::string folder = dir.path() + "/nobody";
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
  const std::string path = folder + "/manager.sock";
  const ScopedManagerPath pointed(path);
  const RunResult daemon = run({programPath("tulkand"), "--socket", path, "--daemonize"}, kNobody);
  ASSERT_EQ(daemon.status, 0) << daemon.err;
  const auto daemonPid = static_cast<pid_t>(std::stoi(daemon.out));
  const struct {
    std::vector<std::string> argv;
    ExpectedRun expected;
  } cases[] = {
      {{programPath("tulkan-echo"), "svc"},
       {"", "tulkan-echo: refusing the service manager on " + path + ": it runs as uid 65534\n",
        1}},
      {{programPath("tulkan"), "list"},
       {"", "tulkan: Unable to get default service manager!\n", 20}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.argv), c.expected) << c.argv[0];
  }
  stopProcess(daemonPid, SIGTERM);
}

}  // namespace
}  // namespace tulkan::testing
