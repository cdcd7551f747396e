// One local user who makes a server hold all it can is held to its share: the server's memory
// stays within that share, other users and root are answered meanwhile, and the flooding user's
// requests are held back, not lost. When many accounts flood at once, root's reserve holds.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "platform/api/parcel.h"
#include "platform/internal/protocol.h"
#include "platform/internal/transport.h"
#include "testing/processes.h"
#include "testing/raw_frames.h"

namespace tulkan::testing {
namespace {

constexpr auto kBound = std::chrono::seconds(60);
constexpr uid_t kFirstAccount = 65534;  // flooding accounts count down from here
constexpr uid_t kOtherUser = 65000;

// A daemon flood: connections that each ask for four listings of a large registry and read none.
constexpr int kListingConnections = 100;
constexpr int kListingsEach = 4;
// A host flood: clients that each send most of a request of the largest size and never finish it.
constexpr int kUnfinishedClients = 31;
constexpr size_t kUnfinishedBytes = 900 * 1024;

// AddressSanitizer's allocator holds freed memory in quarantine: under it RSS is only reported.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kJudgeMemory = false;
#else
constexpr bool kJudgeMemory = true;
#endif

// Reads the reply to the request sent on socket, and says what went wrong when none came.
std::string readReply(int socket, FrameReader& reader, Frame* frame) {
  const int32_t status =
      receiveFrame(socket, reader, frame, Deadline::after(std::chrono::seconds(60))).code();
  if (status != kOk) return "no reply: " + statusText(status);
  return frame->header.type == kReply ? ""
                                      : "a frame of type " + std::to_string(frame->header.type);
}

std::string listingFlood(const std::string& path, UserProcess::Link& link) {
  std::vector<UniqueFd> held;
  Parcel every;
  every.writeOptionalString16(std::nullopt);
  std::string requests;
  for (int i = 0; i < kListingsEach; ++i) {
    requests += requestFrame(kListNames, every.bytes());
  }
  for (int i = 0; i < kListingConnections; ++i) {
    held.push_back(connectedTo(path, Deadline::after(kBound)));
    if (!sendAll(held.back().get(), requests))
      return "cannot send on connection " + std::to_string(i);
  }
  link.report("flooding");
  if (!link.awaitGo()) return "no go-ahead";
  // Held back, never dropped: every listing comes once the user reads, as a client of many
  // connections reads, whichever has something.
  std::deque<FrameReader> readers;
  for (size_t i = 0; i < held.size(); ++i) readers.emplace_back(false);
  for (int left = kListingConnections * kListingsEach; left > 0;) {
    std::vector<pollfd> watched;
    for (const UniqueFd& socket : held) watched.push_back({socket.get(), POLLIN, 0});
    if (::poll(watched.data(), watched.size(), 60000) <= 0) {
      return std::to_string(left) + " listings never came";
    }
    for (size_t i = 0; i < held.size(); ++i) {
      size_t received = 0;
      if ((watched[i].revents & POLLIN) == 0) continue;
      if (!readers[i].receiveFrom(held[i].get(), &received).ok()) return "a connection closed";
      Frame frame;
      while (readers[i].takeFrame(&frame) == FrameReader::kFrameReady) {
        if (frame.header.type != kReply || frame.header.code != kOk) return "a failed listing";
        --left;
      }
    }
  }
  return "";
}

// Gets a socket to the host of "svc" the way a client does: find, then connect-to-host.
UniqueFd socketToHost(const std::string& path, uint32_t* handle) {
  const UniqueFd manager = connectedTo(path, Deadline::after(kBound));
  Parcel name;
  name.writeString16(String16("svc"));
  FrameReader reader(true);
  Frame frame;
  if (!sendAll(manager.get(), requestFrame(kFindService, name.bytes())) ||
      !readReply(manager.get(), reader, &frame).empty() || frame.header.code != kOk) {
    return UniqueFd();
  }
  Parcel location(std::move(frame.data));
  Parcel host;
  host.writeInt32(location.readInt32());
  *handle = static_cast<uint32_t>(location.readInt32());
  if (!sendAll(manager.get(), requestFrame(kConnectToHost, host.bytes())) ||
      !readReply(manager.get(), reader, &frame).empty()) {
    return UniqueFd();
  }
  if (frame.descriptors.empty()) return UniqueFd();
  return std::move(frame.descriptors.front());
}

std::string unfinishedFlood(const std::string& path, UserProcess::Link& link) {
  std::vector<UniqueFd> held;
  for (int i = 0; i < kUnfinishedClients; ++i) {
    uint32_t handle = 0;
    held.push_back(socketToHost(path, &handle));
    if (!held.back().valid()) return "no socket to the host for client " + std::to_string(i);
    const std::string part = frameHeader(kRequest, 1, kMaxParcelBytes, handle) +
                             std::string(kUnfinishedBytes - kFrameHeaderBytes, 'u');
    // As much as the host and the socket take now: a host that reads no more leaves the rest.
    size_t sent = 0;
    for (ssize_t wrote = 1; wrote > 0 && sent < part.size(); sent += static_cast<size_t>(wrote)) {
      wrote = ::send(held.back().get(), part.data() + sent, part.size() - sent,
                     MSG_NOSIGNAL | MSG_DONTWAIT);
      if (wrote <= 0) break;
    }
  }
  link.report("flooding");
  return link.awaitGo() ? "" : "no go-ahead";
}

struct Flood {
  const char* name;
  bool atHost;      // unfinished requests to a host, instead of unread listings at the daemon
  uid_t accounts;   // flooding at once
  uid_t witness;    // who asks meanwhile and is answered
  long reachedKiB;  // the server's growth once the flood holds, before the witness asks
  long withinKiB;   // the growth it stays under
};

void PrintTo(const Flood& flood, std::ostream* out) { *out << flood.name; }

class UserSharesTest : public ::testing::TestWithParam<Flood> {};

TEST_P(UserSharesTest, HoldsAUserToItsShareWhileOthersAreAnswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  const Flood& flood = GetParam();
  TestManager manager;
  // Listings of 2,000 names of 60 characters fill a page each (256 KiB).
  std::vector<std::string> names = {"svc"};
  for (int i = 0; i < 2000; ++i) names.push_back(std::to_string(i) + std::string(56, 'n'));
  const pid_t host = manager.startEcho(names);
  ASSERT_GT(host, 0);
  const pid_t server = flood.atHost ? host : manager.daemonPid();
  const long base = residentKiB(server);

  std::vector<std::unique_ptr<UserProcess>> accounts;
  for (uid_t i = 0; i < flood.accounts; ++i) {
    const std::string path = manager.socketPath();
    accounts.push_back(
        std::make_unique<UserProcess>(kFirstAccount - i, [&flood, path](UserProcess::Link& link) {
          return flood.atHost ? unfinishedFlood(path, link) : listingFlood(path, link);
        }));
    ASSERT_EQ(accounts.back()->nextReport(), "flooding");
  }
  // The flood holds at full strength once the server has taken all it will.
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  long peak = base;
  while ((peak = std::max(peak, residentKiB(server))) - base < flood.reachedKiB) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "the server grew by " << peak - base << " KiB only";
    ::poll(nullptr, 0, 10);
  }
  if (flood.atHost) {
    EXPECT_EQ(manager.tulkan({"call", "svc", "1", "i32", "5"}, flood.witness).status, 0);
  } else {
    EXPECT_EQ(manager.tulkan({"check", "svc"}, flood.witness).out, "Service svc: found\n");
  }
  peak = std::max(peak, residentKiB(server));
  std::cout << flood.name << ": server RSS " << base << " KiB before, " << peak << " KiB at most\n";
  if (kJudgeMemory) {
    EXPECT_LT(peak - base, flood.withinKiB);
  }
  for (auto& account : accounts) account->go();
  for (auto& account : accounts) EXPECT_EQ(account->finish(), "");
}

// A user's share is an eighth of the total: 8 MiB of the daemon's 64, 4 MiB of a host's 32; the
// users other than root and the server's own leave an eighth to those two.
const Flood kFloods[] = {
    {"unread listings, one account, another user asks", false, 1, kOtherUser, 6 * 1024, 16 * 1024},
    {"unread listings, eight accounts, root asks", false, 8, 0, 48 * 1024, 72 * 1024},
    {"unfinished requests, one account, another user calls", true, 1, kOtherUser, 3 * 1024,
     8 * 1024},
};

INSTANTIATE_TEST_SUITE_P(Floods, UserSharesTest, ::testing::ValuesIn(kFloods),
                         [](const ::testing::TestParamInfo<Flood>& info) {
                           return std::to_string(info.index);
                         });

}  // namespace
}  // namespace tulkan::testing
