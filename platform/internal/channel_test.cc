/*
 * Tests Channel against a raw socket pair whose other end the test drives directly: it writes
 * reply and connection frames with testing helpers and reads back the request frames the channel
 * sent. Frames are mostly queued before transact() is called, so the channel finds them waiting;
 * one test uses a thread to cut a reply short and close the peer. A second fixture gives the
 * channel a 50 ms timeout to show that it breaks and never takes a late reply. The last test calls
 * a HostedObject in process, with no socket at all.
 */
#include "platform/internal/channel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/api/hosted_object.h"
#include "platform/api/status.h"
#include "testing/raw_frames.h"

namespace tulkan {
namespace {

using Bytes = std::vector<uint8_t>;

// A channel whose other end the test plays.
struct ChannelTest : ::testing::Test {
  ChannelTest() {
    int fds[2];
    // fds[0] becomes the channel's socket and fds[1] the peer that the test plays.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    channel = std::make_unique<Channel>(UniqueFd(fds[0]));
    peer.reset(fds[1]);
  }

  void answer(uint32_t type, int32_t status, const Bytes& data, int descriptor = -1) {
    FrameHeader h;
    h.type = type;
    h.code = static_cast<uint32_t>(status);
    // The descriptor flag is set only when a descriptor is passed, so answer() without one sends a
    // frame that announces none.
    h.flags = descriptor >= 0 ? uint32_t{kCarriesDescriptor} : 0u;
    h.size = static_cast<uint32_t>(data.size());
    ASSERT_TRUE(tulkan::testing::sendWithDescriptor(peer.get(), h, data.data(), descriptor));
  }

  // The next request the channel sent.
  Frame request() {
    Frame frame;
    // peerReader lives across calls, so bytes of a later request read along with this one are not
    // lost.
    EXPECT_EQ(receiveFrame(peer.get(), peerReader, &frame).code(), kOk);
    return frame;
  }

  bool peerHasNothing() {
    char byte;
    // EAGAIN on a non-blocking read means the socket is open and empty; a closed peer would return
    // 0 instead.
    return ::recv(peer.get(), &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
  }

  std::unique_ptr<Channel> channel;
  UniqueFd peer;
  FrameReader peerReader{true};
};

Parcel parcelOf(const Bytes& bytes) { return Parcel(bytes); }

TEST_F(ChannelTest, SendsTheRequestAndReturnsTheReply) {
  // The reply is queued before the call, so transact() finds it waiting once its request is
  // written.
  answer(kReply, kOk, {9, 8, 7, 6});
  Parcel reply;
  ASSERT_EQ(channel->transact(5, 0x33, parcelOf({1, 2, 3, 4, 5}), reply, 0x10), kOk);
  EXPECT_EQ(reply.bytes(), (Bytes{9, 8, 7, 6}));
  EXPECT_EQ(reply.transactionStatus(), kOk);
  // The reply parcel comes back positioned at its start, ready to be read.
  EXPECT_EQ(reply.dataPosition(), 0u);

  const Frame sent = request();
  EXPECT_EQ(sent.header.type, kRequest);
  EXPECT_EQ(sent.header.handle, 5u);
  EXPECT_EQ(sent.header.code, 0x33u);
  // With no descriptors to count, the request's flags arrive as the caller passed them.
  EXPECT_EQ(sent.header.flags, 0x10u);
  EXPECT_EQ(sent.data, (Bytes{1, 2, 3, 4, 5}));
  EXPECT_FALSE(channel->broken());
}

TEST_F(ChannelTest, ReturnsTheReplyStatus) {
  // Positive, negative and platform codes all pass through as the reply status, and none of them
  // breaks the channel.
  for (int32_t status :
       {int32_t{7}, int32_t{-7}, int32_t{kNameNotFound}, int32_t{kPermissionDenied}}) {
    answer(kReply, status, {1, 0, 0, 0});
    Parcel reply;
    reply.writeInt32(99);  // replaced by the answer
    EXPECT_EQ(channel->transact(0, 1, Parcel(), reply, 0), status);
    EXPECT_EQ(reply.transactionStatus(), status);
    EXPECT_EQ(reply.bytes(), (Bytes{1, 0, 0, 0}));
    // Each request is read back, which keeps the peer's reader in step for the next pass.
    EXPECT_EQ(request().header.code, 1u);
  }
  EXPECT_FALSE(channel->broken());
}

TEST_F(ChannelTest, DoesNotSendAnOversizedParcel) {
  Parcel reply;
  // One byte over the limit is refused before any write, so the stream stays usable.
  EXPECT_EQ(channel->transact(1, 1, parcelOf(Bytes(kMaxParcelBytes + 1)), reply, 0), kTooLarge);
  EXPECT_EQ(reply.transactionStatus(), kTooLarge);
  EXPECT_TRUE(peerHasNothing());
  EXPECT_FALSE(channel->broken());
}

TEST_F(ChannelTest, BreaksWhenThePeerClosesMidTransaction) {
  // The peer must wait for the request before cutting its reply short, so it runs on its own
  // thread while transact() blocks.
  std::thread closer([&] {
    request();
    const Bytes partial = {2, 0, 0, 0, 0, 0};  // the start of a reply header
    EXPECT_EQ(::write(peer.get(), partial.data(), partial.size()), 6);
    peer.reset();
  });
  Parcel reply;
  const int32_t status = channel->transact(1, 1, parcelOf({1, 2, 3, 4}), reply, 0);
  closer.join();
  EXPECT_EQ(status, kDeadPeer);
  EXPECT_EQ(reply.transactionStatus(), kDeadPeer);
  EXPECT_TRUE(channel->broken());

  // reply is filled again to show that the failed call empties it.
  reply.writeInt32(1);
  EXPECT_EQ(channel->transact(1, 1, Parcel(), reply, 0), kDeadPeer);
  EXPECT_EQ(reply.dataSize(), 0u);
  EXPECT_EQ(reply.transactionStatus(), kDeadPeer);
}

TEST_F(ChannelTest, BreaksOnAnUnexpectedFrame) {
  // A request frame from the peer is not a reply; the valid reply queued after it must stay
  // unread.
  answer(kRequest, 1, {});
  answer(kReply, kOk, {});
  Parcel reply;
  EXPECT_EQ(channel->transact(1, 1, Parcel(), reply, 0), kBadFrame);
  EXPECT_TRUE(channel->broken());
  // The reply that followed is not taken as the answer to a later request.
  EXPECT_EQ(channel->transact(1, 1, Parcel(), reply, 0), kDeadPeer);
}

Bytes credentialsOf(const Credentials& credentials) {
  Parcel parcel;
  writeCredentials(parcel, credentials);
  return parcel.bytes();
}

TEST_F(ChannelTest, KeepsConnectionsThatArriveBeforeTheReplyWithTheirCallers) {
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  UniqueFd readEnd(pipeFds[0]);
  UniqueFd writeEnd(pipeFds[1]);
  // The connection frame carries the pipe's write end and comes before the reply, which carries
  // the read end.
  answer(kConnection, 0, credentialsOf({1000, 100, 4321}), writeEnd.get());
  answer(kReply, kOk, {4, 0, 0, 0}, readEnd.get());
  // The queued frame holds its own copy of the descriptor, so the test's copy can be closed; the
  // kept connection is then the only write end.
  writeEnd.reset();

  Parcel reply;
  UniqueFd descriptor;
  ASSERT_EQ(channel->transact(0, kConnectToHost, Parcel(), reply, 0, &descriptor), kOk);
  EXPECT_EQ(reply.bytes(), (Bytes{4, 0, 0, 0}));
  ASSERT_TRUE(descriptor.valid());
  std::vector<ClientSocket> connections = channel->takeClients();
  ASSERT_EQ(connections.size(), 1u);
  // takeClients() hands the list over and leaves it empty.
  EXPECT_TRUE(channel->takeClients().empty());
  EXPECT_EQ(connections[0].caller.uid, 1000u);
  EXPECT_EQ(connections[0].caller.gid, 100u);
  EXPECT_EQ(connections[0].caller.pid, 4321);

  // The kept connection is the pipe's write end and the reply's descriptor its read end.
  readEnd.reset();
  ASSERT_EQ(::write(connections[0].socket.get(), "ok", 2), 2);
  char text[4] = {};
  EXPECT_EQ(::read(descriptor.get(), text, sizeof text), 2);
  EXPECT_STREQ(text, "ok");
}

TEST_F(ChannelTest, ReceivesConnectionsWithoutWaitingAndDropsThoseThatLostTheirDescriptor) {
  EXPECT_EQ(channel->receiveClients(), kOk);  // nothing has come: returns at once
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  UniqueFd readEnd(pipeFds[0]);
  UniqueFd writeEnd(pipeFds[1]);
  // Announced with a descriptor that never came, then without the caller, then whole.
  answer(kConnection, 0, credentialsOf({7, 7, 7}));
  // Empty data holds no credentials to read, so this frame is dropped even though it brings a
  // descriptor.
  answer(kConnection, 0, {}, readEnd.get());
  answer(kConnection, 0, credentialsOf({8, 8, 8}), writeEnd.get());
  EXPECT_EQ(channel->receiveClients(), kOk);
  const std::vector<ClientSocket> connections = channel->takeClients();
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0].caller.uid, 8u);
  EXPECT_FALSE(channel->broken());

  answer(kReply, kOk, {});
  // Outside transact(), any frame but a connection frame breaks the channel.
  EXPECT_EQ(channel->receiveClients(), kBadFrame);
  EXPECT_TRUE(channel->broken());
}

TEST_F(ChannelTest, ReportsThePeerGoneWhileWaitingForConnections) {
  peer.reset();
  // With the peer closed, the read reports it gone and the channel returns that status.
  EXPECT_EQ(channel->receiveClients(), kDeadPeer);
}

// A channel that gives up after 50 ms, and a peer that never answers unless the test does.
struct ChannelTimeoutTest : ::testing::Test {
  ChannelTimeoutTest() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    channel = std::make_unique<Channel>(UniqueFd(fds[0]), std::chrono::milliseconds(50));
    peer.reset(fds[1]);
  }

  std::unique_ptr<Channel> channel;
  UniqueFd peer;
};

TEST_F(ChannelTimeoutTest, GivesUpAfterItsTimeoutAndNeverTakesTheLateReply) {
  Channel& channel = *this->channel;
  Parcel reply;
  // Nothing answers, so the call waits out the whole 50 ms and marks the channel broken.
  EXPECT_EQ(channel.transact(1, 1, Parcel(), reply, 0), kTimedOut);
  EXPECT_EQ(reply.transactionStatus(), kTimedOut);
  EXPECT_TRUE(channel.broken());

  // The answer to the first request comes now; the next request must not take it.
  FrameHeader late;
  late.type = kReply;
  // A header with no data, sent only after the channel has given up.
  ASSERT_EQ(sendFrame(peer.get(), late, nullptr).code(), kOk);
  // Broken since the timeout, the channel returns kDeadPeer without reading the late reply.
  EXPECT_EQ(channel.transact(1, 2, Parcel(), reply, 0), kDeadPeer);
}

TEST_F(ChannelTimeoutTest, GivesUpWhenThePeerTakesNoData) {
  Channel& channel = *this->channel;
  // A peer that never reads: the largest parcel fills the socket and the send must not wait on.
  Parcel reply;
  // The send is held to the same deadline as the wait for the reply, so a full socket also ends in
  // kTimedOut.
  EXPECT_EQ(channel.transact(1, 1, parcelOf(Bytes(kMaxParcelBytes)), reply, 0), kTimedOut);
  EXPECT_TRUE(channel.broken());
}

// Records what reaches it and answers with a fixed reply and status.
class RecordingObject : public HostedObject {
 public:
  RecordingObject() : HostedObject(String16("test.IRecorder")) {}

  Credentials caller{1, 1, 1};
  uint32_t code = 0;
  uint32_t flags = 0;
  int32_t firstInt = 0;
  // Starts at 99, so a recorded 0 shows that the reply was empty when onRequest ran.
  size_t replySizeOnEntry = 99;

 protected:
  int32_t onRequest(const Credentials& from, uint32_t c, Parcel& data, Parcel& reply,
                    uint32_t f) override {
    caller = from;
    code = c;
    flags = f;
    firstInt = data.readInt32();
    replySizeOnEntry = reply.dataSize();
    reply.writeInt32(firstInt + 1);
    // 5 comes back both as the call's result and as the reply's transaction status.
    return 5;
  }
};

TEST(HostedObjectTest, AnswersTransactionsInProcess) {
  const sp<RecordingObject> object = makeShared<RecordingObject>();
  Parcel data;
  data.writeInt32(41);
  data.readInt32();  // the caller's read position does not matter
  Parcel reply;
  reply.writeInt32(-1);
  // reply holds -1 before the call, and the object's answer replaces it.
  EXPECT_EQ(object->sendTransaction(12, data, reply, 0), 5);
  EXPECT_EQ(object->code, 12u);
  EXPECT_EQ(object->firstInt, 41);
  // A call within the process comes from the process itself.
  EXPECT_EQ(object->caller.uid, ::geteuid());
  EXPECT_EQ(object->caller.gid, ::getegid());
  EXPECT_EQ(object->caller.pid, ::getpid());
  EXPECT_EQ(object->replySizeOnEntry, 0u);
  EXPECT_EQ(reply.transactionStatus(), 5);
  EXPECT_EQ(reply.readInt32(), 42);

  Parcel query;
  // The interface query is answered with the descriptor string given to the constructor.
  EXPECT_EQ(object->sendTransaction(INTERFACE_QUERY_CODE, Parcel(), query, 0), kOk);
  EXPECT_EQ(query.readString16(), String16("test.IRecorder"));
  EXPECT_EQ(query.transactionStatus(), kOk);
  EXPECT_EQ(object->code, 12u);  // the query did not reach onRequest

  uint32_t handle = 7;
  // The test expects localHandle() to return false for an object built this way.
  EXPECT_FALSE(object->localHandle(&handle));
}

}  // namespace
}  // namespace tulkan
