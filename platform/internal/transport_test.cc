/*
 * Exercises the frame transport from both ends: sendFrame() and receiveFrame(), the FrameReader's
 * reassembly, splitting, size limits and matching of descriptors to frames, and the OutputQueue's
 * partial writes to a non-blocking socket. Helpers build socket pairs and pipes, encode frames by
 * hand so a test can feed the reader any byte sequence, and send pipe write ends as descriptors. A
 * received descriptor is proved to be the sent one by writing through it and reading the text back
 * from the pipe's read end, and a refused one by the read end seeing the end of the stream.
 */
#include "platform/internal/transport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/api/status.h"
#include "testing/raw_frames.h"

namespace tulkan {
namespace {

using Bytes = std::vector<uint8_t>;

// Both ends close when the Ends goes away. For pipeEnds(), near is the read end and far the write
// end; the tests send far and read from near.
struct Ends {
  UniqueFd near;
  UniqueFd far;
};

// Receives once: the bytes received, 0 at the end of the stream, -1 when the socket failed.
ssize_t receiveOnce(FrameReader& reader, int socket) {
  size_t received = 0;
  const Status status = reader.receiveFrom(socket, &received);
  if (status.ok()) return static_cast<ssize_t>(received);
  // kDeadPeer marks the end of the stream, so it maps to 0 as read() would report it; every other
  // failure maps to -1.
  return status.code() == kDeadPeer ? 0 : -1;
}

Ends socketPair() {
  int fds[2];
  // EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions
  // returning void.
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Ends pipeEnds() {
  int fds[2];
  // Non-blocking, so a check that reads an empty pipe fails at once instead of hanging the test.
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

FrameHeader header(uint32_t type, uint32_t code, size_t size, uint32_t flags = 0) {
  FrameHeader h;
  h.type = type;
  h.code = code;
  h.flags = flags;
  // A fixed handle lets a receiving test check that the handle crosses the socket unchanged.
  h.handle = 9;
  h.size = static_cast<uint32_t>(size);
  return h;
}

// The wire form of one frame: the encoded header of kFrameHeaderBytes, then the data, which the
// reader must parse whether it comes in one write, byte by byte or joined to another frame.
Bytes frameBytes(const FrameHeader& h, const Bytes& data) {
  Bytes bytes(kFrameHeaderBytes);
  encodeFrameHeader(h, bytes.data());
  bytes.insert(bytes.end(), data.begin(), data.end());
  return bytes;
}

void writeAll(int fd, const Bytes& bytes) {
  // A short write fails here; the ASSERT leaves only this helper, and the calling test goes on.
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Writes through a received pipe end and checks the text comes out of the read end.
void expectSamePipe(int writeEnd, int readEnd) {
  ASSERT_EQ(::write(writeEnd, "ping", 4), 4);
  // Zeroed so that after four bytes are read the text is terminated for EXPECT_STREQ.
  char text[8] = {};
  EXPECT_EQ(::read(readEnd, text, sizeof text), 4);
  EXPECT_STREQ(text, "ping");
}

TEST(TransportTest, SendsAndReceivesFramesWithDescriptors) {
  Ends s = socketPair();
  Ends pipe = pipeEnds();
  const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8};
  // Flags 5 and code 77 are arbitrary values checked below to show they cross unchanged.
  ASSERT_EQ(sendFrame(s.near.get(), header(kRequest, 77, data.size(), 5), data.data()).code(), kOk);
  // kCarriesDescriptor announces the one descriptor sendWithDescriptor attaches to the frame.
  ASSERT_TRUE(tulkan::testing::sendWithDescriptor(
      s.near.get(), header(kReply, 0, 0, kCarriesDescriptor), nullptr, pipe.far.get()));
  // With the sender's copy closed, text reaching pipe.near later can only have gone through the
  // descriptor the reader received.
  pipe.far.reset();

  FrameReader reader(true);
  Frame frame;
  ASSERT_EQ(receiveFrame(s.far.get(), reader, &frame).code(), kOk);
  EXPECT_EQ(frame.header.type, kRequest);
  EXPECT_EQ(frame.header.code, 77u);
  EXPECT_EQ(frame.header.flags, 5u);
  EXPECT_EQ(frame.header.handle, 9u);
  EXPECT_EQ(frame.data, data);
  // Both frames may arrive in one read; the descriptor must still go only to the second.
  EXPECT_TRUE(frame.descriptors.empty());
  ASSERT_EQ(receiveFrame(s.far.get(), reader, &frame).code(), kOk);
  EXPECT_EQ(frame.header.type, kReply);
  EXPECT_TRUE(frame.data.empty());
  ASSERT_EQ(frame.descriptors.size(), 1u);
  expectSamePipe(frame.descriptors[0].get(), pipe.near.get());
}

TEST(TransportTest, ReassemblesAFrameSentByteByByte) {
  Ends s = socketPair();
  const Bytes bytes = frameBytes(header(kRequest, 3, 6), {'a', 'b', 'c', 'd', 'e', 'f'});
  FrameReader reader(false);
  Frame frame;
  // For a header of kFrameHeaderBytes and 6 data bytes, this runs kFrameHeaderBytes + 6 times, and
  // before every byte, the first included, no frame is ready yet.
  for (size_t i = 0; i < bytes.size(); ++i) {
    EXPECT_EQ(reader.takeFrame(&frame), FrameReader::kNeedMore) << i;
    writeAll(s.near.get(), {bytes[i]});
    ASSERT_EQ(receiveOnce(reader, s.far.get()), 1);
  }
  ASSERT_EQ(reader.takeFrame(&frame), FrameReader::kFrameReady);
  EXPECT_EQ(frame.header.code, 3u);
  EXPECT_EQ(frame.data, (Bytes{'a', 'b', 'c', 'd', 'e', 'f'}));
  // Nothing is left after the one frame, so the reader reports kNeedMore again.
  EXPECT_EQ(reader.takeFrame(&frame), FrameReader::kNeedMore);
}

TEST(TransportTest, SplitsFramesThatArriveTogether) {
  Ends s = socketPair();
  Bytes both = frameBytes(header(kRequest, 1, 4), {1, 1, 1, 1});
  const Bytes second = frameBytes(header(kRequest, 2, 0), {});
  both.insert(both.end(), second.begin(), second.end());
  writeAll(s.near.get(), both);

  FrameReader reader(false);
  // Both frames come in one read, so the reader must cut them apart itself.
  ASSERT_EQ(receiveOnce(reader, s.far.get()), static_cast<ssize_t>(both.size()));
  Frame frame;
  ASSERT_EQ(reader.takeFrame(&frame), FrameReader::kFrameReady);
  EXPECT_EQ(frame.header.code, 1u);
  EXPECT_EQ(frame.data, (Bytes{1, 1, 1, 1}));
  ASSERT_EQ(reader.takeFrame(&frame), FrameReader::kFrameReady);
  EXPECT_EQ(frame.header.code, 2u);
  // A frame with size 0 is a header alone.
  EXPECT_TRUE(frame.data.empty());
  EXPECT_EQ(reader.takeFrame(&frame), FrameReader::kNeedMore);
}

TEST(TransportTest, RefusingReaderClosesDescriptors) {
  Ends s = socketPair();
  Ends pipe = pipeEnds();
  // Flags 0 announce no descriptor, and the reader refuses them anyway, so the frame is bad for
  // both reasons.
  ASSERT_TRUE(tulkan::testing::sendWithDescriptor(s.near.get(), header(kRequest, 0, 0), nullptr,
                                                  pipe.far.get()));
  // The descriptor in flight is now the pipe's only write end, which the refusing reader must
  // close.
  pipe.far.reset();
  FrameReader reader(false);
  Frame frame;
  EXPECT_EQ(receiveFrame(s.far.get(), reader, &frame).code(), kBadFrame);
  EXPECT_TRUE(frame.descriptors.empty());
  // No write end is left open anywhere: the read end sees the end of the stream.
  char byte;
  EXPECT_EQ(::read(pipe.near.get(), &byte, 1), 0);
}

TEST(TransportTest, RejectsBadHeaders) {
  const struct {
    const char* what;
    FrameHeader header;
    FrameReader::Result result;
    int32_t status;
  } cases[] = {
      {"size above the limit", header(kRequest, 0, kMaxParcelBytes + 1), FrameReader::kOversized,
       kTooLarge},
      {"unknown type", header(7, 0, 0), FrameReader::kMalformed, kBadFrame},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Ends s = socketPair();
    writeAll(s.near.get(), frameBytes(c.header, {}));
    FrameReader reader(true);
    // The whole header comes in one read, so takeFrame() judges it at once.
    ASSERT_EQ(receiveOnce(reader, s.far.get()), static_cast<ssize_t>(kFrameHeaderBytes));
    Frame frame;
    EXPECT_EQ(reader.takeFrame(&frame), c.result);
    writeAll(s.near.get(), frameBytes(c.header, {}));
    // After kOversized or kMalformed a reader cannot go on, so a fresh one reads the second copy
    // of the header, this time through receiveFrame(), which turns the result into a status.
    FrameReader other(true);
    EXPECT_EQ(receiveFrame(s.far.get(), other, &frame).code(), c.status);
  }
}

TEST(TransportTest, HoldsOnlyTheBytesThatArrivedAndKeepsItsOwnSizeLimit) {
  Ends s = socketPair();
  // A header that announces the largest frame, and one byte of it.
  Bytes start = frameBytes(header(kRequest, 0, kMaxParcelBytes), {'x'});
  writeAll(s.near.get(), start);
  FrameReader reader(false);
  ASSERT_EQ(receiveOnce(reader, s.far.get()), static_cast<ssize_t>(start.size()));
  Frame frame;
  EXPECT_EQ(reader.takeFrame(&frame), FrameReader::kNeedMore);
  // The reader keeps what came, not the announced size, so it stays under a page.
  EXPECT_LT(reader.heldBytes(), size_t{4096});

  // A reader for small requests refuses at the header what the default one would wait for.
  for (size_t size : {size_t{4096}, size_t{4097}}) {
    Ends t = socketPair();
    writeAll(t.near.get(), frameBytes(header(kRequest, 0, size), {}));
    FrameReader small(false, 4096);
    ASSERT_GT(receiveOnce(small, t.far.get()), 0);
    EXPECT_EQ(small.takeFrame(&frame),
              size > 4096 ? FrameReader::kOversized : FrameReader::kNeedMore)
        << size;
  }
}

// Queues a frame announcing `announced` descriptors with `attached` pipe write ends, and writes it.
void sendAnnouncing(int socket, uint32_t code, size_t announced, size_t attached) {
  std::vector<UniqueFd> descriptors;
  // The temporary Ends closes its read end at once; only the write end is kept.
  for (size_t i = 0; i < attached; ++i) descriptors.push_back(pipeEnds().far);
  OutputQueue queue;
  // descriptorCountFlags() puts the announced count in the flags, independent of how many
  // descriptors are attached.
  queue.pushFrame(header(kRequest, code, 0, descriptorCountFlags(announced)), nullptr,
                  std::move(descriptors));
  ASSERT_TRUE(queue.flushTo(socket).ok());
  ASSERT_TRUE(queue.empty());
}

TEST(TransportTest, MatchesDescriptorsToTheirFramesAndRefusesFramesWhoseDescriptorsDidNotCome) {
  const struct {
    const char* what;
    size_t announced;
    size_t attached;
    int32_t status;
  } cases[] = {
      {"all announced", 3, 3, kOk},
      {"the most a frame carries", kMaxFrameDescriptors, kMaxFrameDescriptors, kOk},
      {"more announced than came", 2, 1, kBadFrame},
      {"announced, none came", 1, 0, kBadFrame},
      {"came unannounced", 0, 1, kBadFrame},
      {"more than a frame carries", kMaxFrameDescriptors + 1, kMaxFrameDescriptors + 1, kBadFrame},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Ends s = socketPair();
    sendAnnouncing(s.near.get(), 1, c.announced, c.attached);
    FrameReader reader(true);
    Frame frame;
    ASSERT_EQ(receiveFrame(s.far.get(), reader, &frame).code(), c.status);
    if (c.status == kOk) {
      EXPECT_EQ(frame.descriptors.size(), c.attached);
    } else {
      // A refused frame hands on no descriptors; the reader closes those that came.
      EXPECT_TRUE(frame.descriptors.empty());
    }
  }

  // A plain frame and one with a descriptor, received in one read: the descriptor goes to the
  // frame that carries it.
  Ends s = socketPair();
  Ends pipe = pipeEnds();
  FrameReader reader(true);
  Frame frame;
  // Size 0, so no data pointer is needed.
  ASSERT_EQ(sendFrame(s.near.get(), header(kReply, 2, 0), nullptr).code(), kOk);
  ASSERT_TRUE(tulkan::testing::sendWithDescriptor(
      s.near.get(), header(kConnection, 3, 0, kCarriesDescriptor), nullptr, pipe.far.get()));
  pipe.far.reset();
  ASSERT_EQ(receiveFrame(s.far.get(), reader, &frame).code(), kOk);
  EXPECT_EQ(frame.header.code, 2u);
  EXPECT_TRUE(frame.descriptors.empty());
  ASSERT_EQ(receiveFrame(s.far.get(), reader, &frame).code(), kOk);
  EXPECT_EQ(frame.header.code, 3u);
  ASSERT_EQ(frame.descriptors.size(), 1u);
  expectSamePipe(frame.descriptors[0].get(), pipe.near.get());
}

TEST(TransportTest, AFrameWhoseDescriptorWasLostComesWithoutItAndTheNextOneKeepsItsOwn) {
  Ends s = socketPair();
  Ends first = pipeEnds();
  Ends second = pipeEnds();
  ASSERT_TRUE(tulkan::testing::sendWithDescriptor(
      s.near.get(), header(kConnection, 1, 0, kCarriesDescriptor), nullptr, first.far.get()));
  ASSERT_TRUE(tulkan::testing::sendWithDescriptor(
      s.near.get(), header(kConnection, 2, 0, kCarriesDescriptor), nullptr, second.far.get()));
  // Closed before the fork, so the child does not inherit copies of the write ends.
  first.far.reset();
  second.far.reset();
  // A child with no descriptor to spare receives the first frame: the kernel drops its
  // descriptor. Then, with room again, the second.
  const pid_t child = ::fork();
  if (child == 0) {
    // open() returns the lowest free number, so every number below spare is taken. With the soft
    // limit set to spare, say 7, only descriptors 0 to 6 are allowed and all are busy, so the
    // kernel cannot install the arriving descriptor and drops it.
    const int spare = ::open("/dev/null", O_RDONLY);
    rlimit limit;
    // _exit() skips the atexit handlers and stdio flushing of the copy of the test process; each
    // failing step has its own exit code, and the parent expects 0.
    if (spare < 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = static_cast<rlim_t>(spare);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
    FrameReader reader(true);
    Frame frame;
    if (receiveFrame(s.far.get(), reader, &frame).code() != kOk || frame.header.code != 1 ||
        !frame.descriptors.empty()) {
      ::_exit(3);
    }
    // Restoring the limit and freeing spare gives room for the second frame's descriptor.
    limit.rlim_cur = before;
    ::close(spare);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(4);
    // The child writes through the second pipe; the parent reads the text after the child exits.
    if (receiveFrame(s.far.get(), reader, &frame).code() != kOk || frame.header.code != 2 ||
        frame.descriptors.size() != 1 || ::write(frame.descriptors[0].get(), "ping", 4) != 4) {
      ::_exit(5);
    }
    ::_exit(0);
  }
  int status = -1;
  // The pipe is non-blocking, so the parent must wait for the child before reading from it.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  char text[8] = {};
  EXPECT_EQ(::read(second.near.get(), text, sizeof text), 4);
  EXPECT_STREQ(text, "ping");
}

TEST(TransportTest, ReportsAPeerThatClosed) {
  // The stream ends before any byte, inside the header, and inside the data; each must be reported
  // as a dead peer.
  for (size_t partial : {size_t{0}, size_t{5}, kFrameHeaderBytes + 1}) {
    Ends s = socketPair();
    const Bytes bytes = frameBytes(header(kRequest, 0, 4), {1, 2, 3, 4});
    writeAll(s.near.get(), Bytes(bytes.begin(), bytes.begin() + partial));
    // Closing the sender ends the stream after the partial bytes.
    s.near.reset();
    FrameReader reader(false);
    Frame frame;
    EXPECT_EQ(receiveFrame(s.far.get(), reader, &frame).code(), kDeadPeer) << partial;
  }
  Ends s = socketPair();
  // Sending to a socket whose peer has closed must also report kDeadPeer.
  s.far.reset();
  EXPECT_EQ(sendFrame(s.near.get(), header(kRequest, 0, 0), nullptr).code(), kDeadPeer);
}

// Receives from the socket until `count` frames came, flushing the queue before each wait.
std::vector<Frame> receiveWhileFlushing(OutputQueue& queue, int sender, int receiver,
                                        size_t count) {
  std::vector<Frame> frames;
  FrameReader reader(true);
  // The round cap and the poll timeout end the loop when frames stop coming; the caller then sees
  // fewer frames than asked for.
  for (int rounds = 0; frames.size() < count && rounds < 10000; ++rounds) {
    // The sender's socket fills up, so its queue only drains as the receiver reads; it is flushed
    // again before each wait.
    EXPECT_TRUE(queue.flushTo(sender).ok());
    Frame frame;
    FrameReader::Result result;
    while ((result = reader.takeFrame(&frame)) == FrameReader::kFrameReady) {
      frames.push_back(std::move(frame));
    }
    // Only kNeedMore may end the inner loop; kMalformed or kOversized would mean the stream was
    // cut wrong.
    EXPECT_EQ(result, FrameReader::kNeedMore);
    if (frames.size() == count) break;
    pollfd ready{receiver, POLLIN, 0};
    if (::poll(&ready, 1, 5000) != 1) break;
    EXPECT_GT(receiveOnce(reader, receiver), 0);
  }
  return frames;
}

TEST(TransportTest, OutputQueueKeepsWhatTheSocketCannotTakeInOrder) {
  Ends s = socketPair();
  // Non-blocking, so flushTo() writes only what the socket takes now and keeps the rest queued.
  ASSERT_EQ(::fcntl(s.near.get(), F_SETFL, O_NONBLOCK), 0);
  Ends firstPipe = pipeEnds();
  Ends secondPipe = pipeEnds();
  // The test expects 300000 bytes to be more than the pair takes while no one reads, so part of
  // the queue is left after a flush.
  const Bytes a(300000, 'a');
  const Bytes b = {'b'};
  const Bytes c(400000, 'c');

  OutputQueue queue;
  EXPECT_TRUE(queue.empty());
  queue.pushFrame(header(kReply, 1, a.size()), a.data(), UniqueFd());
  queue.pushFrame(header(kConnection, 2, b.size(), kCarriesDescriptor), b.data(),
                  std::move(firstPipe.far));
  // Headers count too: 300000 + 1 + 2 × kFrameHeaderBytes.
  EXPECT_EQ(queue.queuedBytes(), a.size() + b.size() + 2 * kFrameHeaderBytes);
  ASSERT_TRUE(queue.flushTo(s.near.get()).ok());
  EXPECT_FALSE(queue.empty());
  EXPECT_GT(queue.queuedBytes(), 0u);
  const size_t left = queue.queuedBytes();
  // With no one reading, a second flush writes nothing and the count stays the same.
  ASSERT_TRUE(queue.flushTo(s.near.get()).ok());  // still nobody reading
  EXPECT_EQ(queue.queuedBytes(), left);
  // More frames join the queue while it waits; the descriptor of the second pipe must arrive with
  // the last frame, after the third has gone out in many pieces.
  queue.pushFrame(header(kReply, 3, c.size()), c.data(), UniqueFd());
  queue.pushFrame(header(kConnection, 4, 0, kCarriesDescriptor), nullptr,
                  std::move(secondPipe.far));
  EXPECT_EQ(queue.queuedBytes(), left + c.size() + 2 * kFrameHeaderBytes);

  std::vector<Frame> frames = receiveWhileFlushing(queue, s.near.get(), s.far.get(), 4);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.queuedBytes(), 0u);
  // The frames come out in the order they were pushed, codes 1 to 4.
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(frames[i].header.code, i + 1);
  EXPECT_TRUE(frames[0].data == a);
  EXPECT_TRUE(frames[0].descriptors.empty());
  EXPECT_EQ(frames[1].data, b);
  ASSERT_EQ(frames[1].descriptors.size(), 1u);
  expectSamePipe(frames[1].descriptors[0].get(), firstPipe.near.get());
  EXPECT_TRUE(frames[2].data == c);
  EXPECT_TRUE(frames[2].descriptors.empty());
  ASSERT_EQ(frames[3].descriptors.size(), 1u);
  expectSamePipe(frames[3].descriptors[0].get(), secondPipe.near.get());

  // With the peer closed, flushing the new frame must fail.
  s.far.reset();
  queue.pushFrame(header(kReply, 5, b.size()), b.data(), UniqueFd());
  EXPECT_FALSE(queue.flushTo(s.near.get()).ok());  // the peer is gone
}

}  // namespace
}  // namespace tulkan
