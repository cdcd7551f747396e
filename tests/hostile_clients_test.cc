// Clients that attack a running tulkand. After each attack a normal client still gets correct
// answers, and the daemon's resident memory is back near its level before the attack.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <random>

#include "platform/api/binder.h"
#include "platform/internal/channel.h"
#include "platform/internal/protocol.h"
#include "platform/internal/transport.h"
#include "testing/processes.h"
#include "testing/raw_frames.h"

namespace tulkan::testing {
namespace {

// What the daemon may keep after an attack: glibc keeps up to 128 KiB free at the top of the heap
// before trimming it, and freed small blocks (connection records, map nodes) stay in its free
// lists, scattered over pages it cannot give back. One MiB covers both with room to spare, and is
// far below what any attack here makes the daemon hold (8 to 40 MiB at its peak), so memory kept
// for even a small share of the attack's connections shows.
constexpr long kToleranceKiB = 1024;

// AddressSanitizer's allocator holds freed memory in quarantine: under it RSS is only reported.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAllocatorKeepsFreedMemory = true;
#else
constexpr bool kAllocatorKeepsFreedMemory = false;
#endif

class HostileClientsTest;

struct Attack {
  const char* name;
  const char* daemonResponse;  // for the record printed with the figures
  bool needsRoot;
  void (*run)(HostileClientsTest& test);
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Attack& attack, std::ostream* out) { *out << attack.name; }

class HostileClientsTest : public ::testing::TestWithParam<Attack> {
 public:
  UniqueFd connect() const { return testing::connectedTo(manager_.socketPath()); }
  const TestManager& manager() const { return manager_; }

  // A normal client gets every answer right.
  void expectServed() {
    EXPECT_EQ(manager_.tulkan({"list"}), (ExpectedRun{.out = expectedList_, .status = 0}));
    EXPECT_EQ(manager_.tulkan({"check", "svc"}).out, "Service svc: found\n");
    const sp<ServiceManager> manager = defaultServiceManager();
    ASSERT_NE(manager, nullptr);
    const sp<IBinder> service = manager->findService(String16("svc"));
    ASSERT_NE(service, nullptr);
    Parcel data;
    data.writeInt32(42);
    Parcel reply;
    EXPECT_EQ(service->sendTransaction(1, data, reply, 0), kOk);
    EXPECT_EQ(reply.bytes(), data.bytes());
  }

  // Called while an attack holds its connections.
  void notePeak() { peakKiB_ = std::max(peakKiB_, residentKiB(manager_.daemonPid())); }

 protected:
  void SetUp() override {
    std::vector<std::string> names = {"svc"};
    for (char c = 'a'; c <= 'z'; ++c) names.push_back(c + std::string(kMaxNameUnits - 1, '-'));
    ASSERT_GT(manager_.startEcho(names), 0);
    std::sort(names.begin(), names.end());
    expectedList_ = "Found " + std::to_string(names.size()) + " services:\n";
    for (size_t i = 0; i < names.size(); ++i) {
      expectedList_ += std::to_string(i) + "\t" + names[i] + ": [tulkan.IEcho]\n";
    }
    // Answered, the probe's connection has been accepted: it counts in the baseline.
    probe_ = std::make_unique<Channel>(connect());
    findThroughProbe();
    baselineDescriptors_ = descriptorCount(manager_.daemonPid());
  }

  // Waits until the daemon has closed every connection but the host's and the probe's.
  void settle() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (descriptorCount(manager_.daemonPid()) > baselineDescriptors_) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "connections left open";
      findThroughProbe();
    }
  }

  void findThroughProbe() {
    Parcel data;
    Parcel reply;
    data.writeString16(String16("svc"));
    ASSERT_EQ(probe_->transact(0, kFindService, data, reply, 0), kOk);
  }

  // Root's connections are limited like anyone's; the attacks here show memory and service under
  // load, so the test's own user may hold more than the default 256.
  TestManager manager_{{"--max-connections-per-user", "1100"}};
  std::string expectedList_;
  std::unique_ptr<Channel> probe_;
  size_t baselineDescriptors_ = 0;
  long peakKiB_ = 0;
};

TEST_P(HostileClientsTest, DaemonServesOthersAndGivesTheMemoryBack) {
  const Attack& attack = GetParam();
  if (attack.needsRoot && ::geteuid() != 0) {
    GTEST_SKIP() << "needs root to act as another user";
  }
  expectServed();
  settle();
  const long before = residentKiB(manager_.daemonPid());
  attack.run(*this);
  settle();
  expectServed();
  settle();
  const long after = residentKiB(manager_.daemonPid());

  std::cout << "[daemon RSS] " << attack.name << ": before " << before << " KiB, ";
  if (peakKiB_ > 0) std::cout << "while held " << peakKiB_ << " KiB, ";
  std::cout << "after " << after << " KiB (" << attack.daemonResponse << ")" << std::endl;
  RecordProperty("rss_before_kib", std::to_string(before));
  RecordProperty("rss_after_kib", std::to_string(after));
  ASSERT_GT(before, 0);
  if (!kAllocatorKeepsFreedMemory) {
    EXPECT_LE(after, before + kToleranceKiB);
  }
}

void sendRandomAndTruncatedFrames(HostileClientsTest& test) {
  std::mt19937 random(20240611);
  for (int i = 0; i < 200; ++i) {
    // At least a header's worth (fewer bytes are only the start of a frame still to come), and
    // no more than a request to the daemon may carry.
    std::string bytes(kFrameHeaderBytes + random() % (kMaxManagerRequestBytes - kFrameHeaderBytes),
                      '\0');
    for (char& byte : bytes) byte = static_cast<char>(random());
    // Half of them behind a well-formed header with a code the daemon does not know.
    const bool framed = i % 2 == 1;
    if (framed)
      bytes = frameHeader(kRequest, 1000 + i, static_cast<uint32_t>(bytes.size())) + bytes;
    const UniqueFd socket = test.connect();
    ASSERT_TRUE(sendAll(socket.get(), bytes));
    if (framed) {
      FrameReader reader(false);
      Frame reply;
      ASSERT_EQ(receiveFrame(socket.get(), reader, &reply).code(), kOk) << i;
      EXPECT_EQ(reply.header.type, kReply);
      EXPECT_EQ(static_cast<int32_t>(reply.header.code), kUnknownRequest);
    } else {
      EXPECT_TRUE(closedByPeer(socket.get())) << i;
    }
  }
  Parcel registration;
  registration.writeString16(String16("cut"));
  registration.writeInt32(1);
  const std::string whole = requestFrame(kRegisterService, registration.bytes());
  for (size_t cut = 1; cut < whole.size(); ++cut) {
    const UniqueFd socket = test.connect();
    ASSERT_TRUE(sendAll(socket.get(), whole.substr(0, cut)));
  }
  // Requests of the largest size, their last byte missing.
  const std::string almost = frameHeader(kRequest, kFindService, kMaxManagerRequestBytes) +
                             std::string(kMaxManagerRequestBytes - 1, 'x');
  for (int i = 0; i < 16; ++i) {
    const UniqueFd socket = test.connect();
    ASSERT_TRUE(sendAll(socket.get(), almost));
  }
}

void claimFourGibibytes(HostileClientsTest& test) {
  for (uint32_t size : {0xFFFFFFFFu, 0x80000000u, static_cast<uint32_t>(kMaxParcelBytes + 1),
                        static_cast<uint32_t>(kMaxManagerRequestBytes + 1)}) {
    const UniqueFd socket = test.connect();
    ASSERT_TRUE(sendAll(socket.get(), frameHeader(kRequest, kListNames, size) + "abcd"));
    EXPECT_TRUE(closedByPeer(socket.get())) << size;
  }
}

// Opens count connections and sends bytes on each, then holds them while a normal client is
// served.
void holdWhileServed(HostileClientsTest& test, int count, const std::string& bytes) {
  std::vector<UniqueFd> held;
  for (int i = 0; i < count; ++i) {
    held.push_back(test.connect());
    ASSERT_TRUE(sendAll(held.back().get(), bytes));
  }
  test.expectServed();
  test.notePeak();
}

void sendHalfFramesAndStall(HostileClientsTest& test) {
  holdWhileServed(test, 32,
                  frameHeader(kRequest, kListNames, kMaxManagerRequestBytes) +
                      std::string(kMaxManagerRequestBytes / 2, 'h'));
}

void openAndAbandonConnections(HostileClientsTest& test) {
  const std::string partialHeader = frameHeader(kRequest, kFindService, 8).substr(0, 7);
  for (int i = 0; i < 3000; ++i) {
    const UniqueFd socket = test.connect();
    ASSERT_TRUE(socket.valid()) << i;
    if (i % 2 == 1) {
      ASSERT_TRUE(sendAll(socket.get(), partialHeader));
    }
  }
}

void holdManyConnections(HostileClientsTest& test) {
  rlimit limit;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_GE(limit.rlim_cur, 1100u) << "too few descriptors allowed";
  std::vector<UniqueFd> held;
  for (int i = 0; i < 1000; ++i) {
    held.push_back(test.connect());
    ASSERT_TRUE(held.back().valid()) << i;
  }
  test.expectServed();
  test.notePeak();
}

void neverReadReplies(HostileClientsTest& test) {
  Parcel fromStart;
  fromStart.writeInt32(-1);
  std::string requests;
  for (int i = 0; i < 400; ++i) requests += requestFrame(kListNames, fromStart.bytes());
  holdWhileServed(test, 8, requests);
}

void registerAsAnotherUser(HostileClientsTest& test) {
  EXPECT_EQ(runAsUser(65534,
                      [&]() -> std::string {
                        Channel channel(test.connect());
                        const int32_t status = registerName(channel, String16("intruder"));
                        return status == kPermissionDenied ? ""
                                                           : "status " + std::to_string(status);
                      }),
            "");
}

void takeLiveNames(HostileClientsTest& test) {
  Channel channel(test.connect());
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(registerName(channel, String16("svc")), kNameTaken);
    EXPECT_EQ(registerName(channel, String16(("q" + std::string(kMaxNameUnits - 1, '-')).c_str())),
              kNameTaken);
  }
}

// Registers each name through one connection, which then goes: the names that were taken must go
// with it (expectServed lists the names exactly).
void expectRegistrations(HostileClientsTest& test,
                         const std::vector<std::pair<std::u16string, int32_t>>& cases) {
  Channel channel(test.connect());
  for (const auto& [name, status] : cases) {
    EXPECT_EQ(registerName(channel, String16(name)), status) << name.size() << " units";
  }
}

void registerNamesOfEdgeLengths(HostileClientsTest& test) {
  expectRegistrations(test, {
                                {u"", kInvalidName},
                                {std::u16string(kMaxNameUnits, u'n'), kOk},
                                {std::u16string(kMaxNameUnits, u'n'), kNameTaken},
                                {std::u16string(kMaxNameUnits + 1, u'n'), kInvalidName},
                                {std::u16string(1000, u'n'), kInvalidName},
                            });
}

void registerIllFormedUtf16(HostileClientsTest& test) {
  expectRegistrations(test, {
                                {u"\xD800", kInvalidName},
                                {u"\xDC00", kInvalidName},
                                {u"a\xDC00\xD800", kInvalidName},
                                {u"a\xD83D", kInvalidName},
                                {std::u16string(u"a\0b", 3), kInvalidName},
                                {u"\xD83D\xDE00", kOk},  // a well-formed pair
                            });
}

const Attack kAttacks[] = {
    {"RandomAndTruncatedFrames",
     "closed each connection that sent garbage, answered unknown codes with an error status, "
     "dropped cut frames when their senders left",
     false, sendRandomAndTruncatedFrames},
    {"LengthOf4GiB", "closed each connection at the header", false, claimFourGibibytes},
    {"HalfFramesThatStall", "kept 32 half requests of 4 KiB, served others meanwhile", false,
     sendHalfFramesAndStall},
    {"ThousandsOfAbandonedConnections", "accepted and closed 3000 connections", false,
     openAndAbandonConnections},
    {"ThousandConnectionsHeldOpen", "held 1000 idle connections, served others meanwhile", false,
     holdManyConnections},
    {"ClientsThatNeverReadReplies",
     "queued 64 KiB of replies beyond what each socket holds for 8 deaf clients, then stopped "
     "reading them",
     false, neverReadReplies},
    {"RegistrationByAnotherUser", "refused: permission denied", true, registerAsAnotherUser},
    {"TakingALiveName", "refused 200 times: name already registered", false, takeLiveNames},
    {"NamesOfEdgeLengths", "0, 256 and 1000 units refused, 255 taken", false,
     registerNamesOfEdgeLengths},
    {"IllFormedUtf16", "lone and reversed surrogates and a 0 unit refused", false,
     registerIllFormedUtf16},
};

INSTANTIATE_TEST_SUITE_P(Attacks, HostileClientsTest, ::testing::ValuesIn(kAttacks),
                         [](const ::testing::TestParamInfo<Attack>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace tulkan::testing
