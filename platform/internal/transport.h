#pragma once

// Frames over Unix stream sockets, with descriptor passing: the one transport of clients, the
// daemon and hosting processes. See protocol.h for the frame layout.

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/api/deadline.h"
#include "platform/api/status.h"
#include "platform/api/unique_fd.h"
#include "platform/internal/protocol.h"

namespace tulkan {

struct Frame {
  FrameHeader header;
  std::vector<uint8_t> data;
  /// The descriptors that came with the frame, as many as its header announces; fewer only when
  /// the kernel could not hand the rest over (the receiver had no descriptor left to take them).
  std::vector<UniqueFd> descriptors;
};

/// Collects the bytes a socket delivers and cuts them into frames. Its memory follows the bytes
/// that arrived, never the size a header announces: it holds what was received and not yet taken,
/// at most one frame plus one read.
///
/// Descriptors belong to the frame whose first byte came in the same read (the sender attaches
/// them there, and the kernel ends a read after the bytes that carried descriptors). A frame that
/// announces descriptors none of which came, or a different number than came, is malformed; so
/// is a frame that came with descriptors it did not announce.
class FrameReader {
 public:
  enum Result { kFrameReady, kNeedMore, kMalformed, kOversized };

  /// A reader that refuses descriptors closes every descriptor it receives, and a frame that
  /// announces or brings any is malformed. A header announcing more than maxFrameBytes of data is
  /// oversized.
  explicit FrameReader(bool acceptDescriptors, size_t maxFrameBytes = kMaxParcelBytes);

  /// Receives once from the socket, without waiting, and sets *received to the number of bytes
  /// received: 0 when nothing had arrived. Fails with kDeadPeer at the end of the stream (the peer
  /// closed or reset it), or kIoError when the socket failed otherwise.
  Status receiveFrom(int socket, size_t* received);
  /// Takes the next whole frame when there is one. kMalformed: an unknown frame type, descriptors
  /// that do not match what the frame announces, or more reads with descriptors pending than any
  /// sender of ours makes. kOversized: a size above the limit. After either, the stream cannot be
  /// read further. Descriptors not handed on with a frame are closed.
  Result takeFrame(Frame* frame);

  /// Whether a whole frame (or a header that cannot be read, which takeFrame() reports) waits.
  bool holdsWholeFrame() const;
  /// Whether the reader holds part of a frame, the rest of which has not come.
  bool holdsPartialFrame() const { return buffer_.size() > start_ && !holdsWholeFrame(); }
  /// The bytes the reader holds (what it has allocated), for accounting. Nothing once every
  /// frame received was taken.
  size_t heldBytes() const { return buffer_.capacity(); }

 private:
  // A read that brought descriptors, or lost some: the stream offsets of its bytes.
  struct Arrival {
    uint64_t from;
    uint64_t to;
    size_t count;  // descriptors that came, kept or (by a refusing reader) closed
    bool lost;     // the kernel could not hand some over
    std::vector<UniqueFd> descriptors;
  };

  bool acceptDescriptors_;
  size_t maxFrameBytes_;
  std::vector<uint8_t> buffer_;  // the bytes from start_ on are not taken yet
  size_t start_ = 0;
  uint64_t taken_ = 0;  // the stream offset of buffer_[start_]
  std::deque<Arrival> arrivals_;
};

/// Frames waiting to be written to a non-blocking socket, written as the socket takes them.
class OutputQueue {
 public:
  /// Queues a frame with the descriptors that go with its first byte. The header announces them:
  /// the caller sets its descriptor count.
  void pushFrame(const FrameHeader& header, const uint8_t* data, std::vector<UniqueFd> descriptors);
  void pushFrame(const FrameHeader& header, const uint8_t* data, UniqueFd descriptor);
  /// Writes what the socket takes now. Fails with kDeadPeer when the peer is gone, or with the
  /// socket's error.
  Status flushTo(int socket);
  bool empty() const { return chunks_.empty(); }
  size_t queuedBytes() const { return queuedBytes_; }
  /// The bytes the queue holds (what it has allocated), for accounting.
  size_t heldBytes() const { return heldBytes_; }
  size_t queuedDescriptors() const { return queuedDescriptors_; }

 private:
  struct Chunk {
    std::vector<uint8_t> bytes;
    size_t sent = 0;
    std::vector<UniqueFd> descriptors;  // travel with the chunk's first byte
  };
  std::deque<Chunk> chunks_;
  size_t queuedBytes_ = 0;
  size_t heldBytes_ = 0;
  size_t queuedDescriptors_ = 0;
};

/// Writes a whole frame, waiting for room until the deadline. Fails with kDeadPeer when the peer is
/// gone, kTimedOut (the frame may then be cut: the stream is unusable) or kIoError, the message
/// saying which. descriptors (at most kMaxFrameDescriptors, which the header announces) go with the
/// first byte; they stay the caller's.
Status sendFrame(int socket, const FrameHeader& header, const uint8_t* data,
                 const Deadline& deadline = Deadline::never(),
                 const std::vector<int>& descriptors = {});
/// Reads the next frame, waiting for it until the deadline. Fails with kDeadPeer (the stream
/// ended), kBadFrame, kTooLarge, kTimedOut or kIoError, the message saying which.
Status receiveFrame(int socket, FrameReader& reader, Frame* frame,
                    const Deadline& deadline = Deadline::never());

/// Connects a stream socket to a path, waiting at most until the deadline when the listener's
/// queue is full, and puts it in *socket. Fails with kDeadPeer when nothing listens there,
/// kTimedOut when the wait ended, or the system's error, the message naming the path.
Status connectToPath(const std::string& path, const Deadline& deadline, UniqueFd* socket);

}  // namespace tulkan
