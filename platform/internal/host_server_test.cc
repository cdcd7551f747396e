#include "platform/internal/host_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/api/credentials.h"
#include "platform/api/parcel.h"
#include "platform/internal/protocol.h"
#include "platform/internal/transport.h"
#include "testing/raw_frames.h"

namespace tulkan {
namespace {

class Quiet : public HostedObject {
 public:
  Quiet() : HostedObject(String16("test.IQuiet")) {}

 protected:
  int32_t onRequest(const Credentials&, uint32_t, Parcel&, Parcel&, uint32_t) override {
    return kOk;
  }
};

// A host whose manager is the far end of a socket pair, with `answers` registrations answered
// before they are asked for.
struct HostOnPair {
  explicit HostOnPair(int answers) {
    int sockets[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
    manager.reset(sockets[1]);
    FrameHeader answer;
    answer.type = kReply;
    for (int i = 0; i < answers; ++i)
      EXPECT_EQ(sendFrame(manager.get(), answer, nullptr).code(), kOk);
    host = HostServer::make(UniqueFd(sockets[0]));
  }

  // The bytes the host sent its manager so far.
  size_t sentBytes() const {
    uint8_t buffer[4096];
    const ssize_t got = ::recv(manager.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    return got > 0 ? static_cast<size_t>(got) : 0;
  }

  UniqueFd manager;
  sp<HostServer> host;
};

std::vector<uint8_t> written(const sp<HostedObject>& object) {
  Parcel parcel;
  parcel.writeStrongBinder(object);
  return parcel.hasError() ? std::vector<uint8_t>() : parcel.bytes();
}

TEST(HostServerTest, GivesHandlesOfItsOwnAndLetsObjectsGoWhenItEnds) {
  HostOnPair first(3);
  HostOnPair second(1);
  const sp<HostedObject> shared = makeShared<Quiet>();
  const sp<HostedObject> other = makeShared<Quiet>();
  EXPECT_TRUE(written(shared).empty());  // no host holds it yet

  ASSERT_EQ(first.host->registerService(String16("a"), shared), kOk);
  ASSERT_EQ(first.host->registerService(String16("b"), shared), kOk);
  ASSERT_EQ(first.host->registerService(String16("c"), other), kOk);
  EXPECT_EQ(first.host->handleOf(*shared), 1u);
  EXPECT_EQ(first.host->handleOf(*other), 2u);
  EXPECT_EQ(written(shared), (std::vector<uint8_t>{1, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(written(other), (std::vector<uint8_t>{1, 0, 0, 0, 2, 0, 0, 0}));

  // Another host cannot serve an object whose handle is the first host's: it is refused before
  // anything reaches the manager, instead of being registered and then never found.
  EXPECT_EQ(second.host->registerService(String16("d"), shared), kPermissionDenied);
  EXPECT_EQ(second.sentBytes(), 0u);

  first.host.clear();
  EXPECT_TRUE(written(shared).empty());
  ASSERT_EQ(second.host->registerService(String16("d"), shared), kOk);
  EXPECT_EQ(second.host->handleOf(*shared), 1u);
  EXPECT_EQ(written(shared), (std::vector<uint8_t>{1, 0, 0, 0, 1, 0, 0, 0}));
}

// A manager that went away is tried again until the policy gives up, however a try fails: here
// connecting fails with an error that is neither "nothing listens" nor "timed out".
TEST(HostServerTest, TriesTheManagerAgainWhateverKeepsItAway) {
  char file[] = "/tmp/host-server-test-XXXXXX";
  const UniqueFd made(::mkstemp(file));
  ASSERT_TRUE(made.valid());
  const std::string notAFolder = std::string(file) + "/manager.sock";  // connect: ENOTDIR
  ASSERT_EQ(::setenv("TULKAN_SERVICE_MANAGER", notAFolder.c_str(), 1), 0);

  HostOnPair lost(0);
  ReconnectPolicy policy;
  policy.firstRetry = std::chrono::milliseconds(1);
  policy.maxRetry = std::chrono::milliseconds(5);
  policy.giveUpAfter = std::chrono::milliseconds(50);
  lost.host->setReconnectPolicy(policy);
  lost.manager.reset();
  const Status ended = lost.host->serve();
  EXPECT_EQ(ended.code(), kDeadPeer) << ended.message();
  EXPECT_EQ(ended.message(), "no service manager came back");

  ::unsetenv("TULKAN_SERVICE_MANAGER");
  ::unlink(file);
}

// A client that stops in the middle of a request is closed once it has held the part it sent for
// longer than the limit; one that sends whole requests keeps its connection.
TEST(HostServerTest, ClosesAClientThatLeavesARequestUnfinished) {
  int managerPair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, managerPair), 0);
  UniqueFd manager(managerPair[1]);
  HostLimits limits;
  limits.maxPartialRequestTime = std::chrono::milliseconds(50);
  const sp<HostServer> host =
      HostServer::make(UniqueFd(managerPair[0]), std::chrono::milliseconds(0), limits);
  ReconnectPolicy once;
  once.giveUpAfter = std::chrono::milliseconds(0);
  host->setReconnectPolicy(once);
  std::thread serving([&] { EXPECT_EQ(host->serve().code(), kDeadPeer); });

  struct Case {
    const char* sent;
    size_t bytes;  // of a request for handle 1 that announces 8 bytes of data
    bool closed;
  } const cases[] = {
      {"half a header", kFrameHeaderBytes / 2, true},
      {"a header without its data", kFrameHeaderBytes, true},
      {"a whole request", kFrameHeaderBytes + 8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    int clientPair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, clientPair), 0);
    const UniqueFd client(clientPair[1]);
    Parcel caller;
    writeCredentials(caller, Credentials{65534, 65534, 1});
    FrameHeader announce;
    announce.type = kConnection;
    announce.flags = kCarriesDescriptor;
    announce.size = static_cast<uint32_t>(caller.dataSize());
    ASSERT_TRUE(
        tulkan::testing::sendWithDescriptor(manager.get(), announce, caller.data(), clientPair[0]));
    ::close(clientPair[0]);

    FrameHeader request;
    request.type = kRequest;
    request.handle = 1;
    request.size = 8;
    std::vector<uint8_t> bytes(kFrameHeaderBytes + 8);
    encodeFrameHeader(request, bytes.data());
    ASSERT_EQ(::send(client.get(), bytes.data(), c.bytes, 0), static_cast<ssize_t>(c.bytes));
    // Closed, the client reads the end of the stream; a whole request is answered instead (no
    // object has handle 1, so with "name not found").
    pollfd watched{client.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&watched, 1, 10000), 1);
    FrameReader reader(false);
    Frame frame;
    const int32_t received = receiveFrame(client.get(), reader, &frame).code();
    EXPECT_EQ(received, c.closed ? kDeadPeer : kOk);
    if (!c.closed) {
      EXPECT_EQ(static_cast<int32_t>(frame.header.code), kNameNotFound);
    }
  }
  manager.reset();
  serving.join();
}

TEST(HostServerTest, RunsWatchesAndTimersOfItsServicesInItsLoop) {
  HostOnPair host(0);
  ReconnectPolicy once;
  once.giveUpAfter = std::chrono::milliseconds(0);
  host.host->setReconnectPolicy(once);
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  const UniqueFd readEnd(pipeEnds[0]);
  const UniqueFd writeEnd(pipeEnds[1]);
  std::string seen;
  // The descriptor once readable, then the timers in order of when they are due; the last one
  // ends the loop by ending the manager.
  host.host->runAfter(std::chrono::milliseconds(20), [&] {
    seen += "late;";
    host.manager.reset();
  });
  host.host->runAfter(std::chrono::milliseconds(0), [&] { seen += "soon;"; });
  ASSERT_TRUE(host.host
                  ->watchReadable(readEnd.get(),
                                  [&] {
                                    char byte = 0;
                                    seen += ::read(readEnd.get(), &byte, 1) == 1 ? "read;" : "?;";
                                    host.host->stopWatching(readEnd.get());
                                  })
                  .ok());
  EXPECT_EQ(host.host->watchReadable(readEnd.get(), [] {}).code(), kNameTaken);
  ASSERT_EQ(::write(writeEnd.get(), "xy", 2), 2);
  EXPECT_EQ(host.host->serve().code(), kDeadPeer);
  EXPECT_EQ(seen, "read;soon;late;");
}

}  // namespace
}  // namespace tulkan
