#pragma once

// Frames over Unix stream sockets, with descriptor passing: the one transport of clients, the
// daemon and hosting processes. See protocol.h for the frame layout.

#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/protocol.h"
#include "platform/unique_fd.h"

namespace tulkan {

struct Frame {
  FrameHeader header;
  std::vector<uint8_t> data;
  /// The descriptor that came with the frame, when its header says it carries one.
  UniqueFd descriptor;
};

/// Collects the bytes a socket delivers and cuts them into frames. Holds at most one frame's
/// worth of bytes beyond what has been taken.
class FrameReader {
 public:
  enum Result { kFrameReady, kNeedMore, kMalformed, kOversized };

  /// A reader that refuses descriptors closes every descriptor it receives.
  explicit FrameReader(bool acceptDescriptors);

  /// Receives once from the socket. Returns the number of bytes received, 0 at the end of the
  /// stream, or -1 with errno set (EAGAIN when a non-blocking socket has nothing).
  ssize_t receiveFrom(int socket);
  /// Takes the next whole frame when there is one. kMalformed: an unknown frame type, or a frame
  /// that says it carries a descriptor that did not come. kOversized: a size above
  /// kMaxParcelBytes. After either, the stream cannot be read further.
  Result takeFrame(Frame* frame);

 private:
  bool acceptDescriptors_;
  std::vector<uint8_t> buffer_;
  size_t start_ = 0;
  size_t end_ = 0;
  std::deque<UniqueFd> descriptors_;
};

/// Frames waiting to be written to a non-blocking socket, written as the socket takes them.
/// A server stops reading from a peer whose queue holds more than kMaxQueuedBytes, until the peer
/// has read enough of its replies: a peer that never reads cannot make the queue grow further.
class OutputQueue {
 public:
  static constexpr size_t kMaxQueuedBytes = 2 * kMaxParcelBytes;

  void pushFrame(const FrameHeader& header, const uint8_t* data, UniqueFd descriptor);
  /// Writes what the socket takes now. Returns false when the socket failed (the peer is gone).
  bool flushTo(int socket);
  bool empty() const { return chunks_.empty(); }
  size_t queuedBytes() const { return queuedBytes_; }
  bool full() const { return queuedBytes_ > kMaxQueuedBytes; }

 private:
  struct Chunk {
    std::vector<uint8_t> bytes;
    size_t sent = 0;
    UniqueFd descriptor;  // travels with the chunk's first byte
  };
  std::deque<Chunk> chunks_;
  size_t queuedBytes_ = 0;
};

/// Sends parts with sendmsg, the descriptor (when not -1) attached to the first byte. Never
/// raises SIGPIPE. Returns what sendmsg returns.
ssize_t sendParts(int socket, const iovec* parts, int count, int descriptor, bool wait);

/// Writes a whole frame to a blocking socket. Returns kOk, kDeadPeer or kIoError.
int32_t sendFrame(int socket, const FrameHeader& header, const uint8_t* data, int descriptor = -1);
/// Reads the next frame from a blocking socket. Returns kOk, kDeadPeer (the stream ended),
/// kBadFrame, kTooLarge or kIoError.
int32_t receiveFrame(int socket, FrameReader& reader, Frame* frame);

/// Connects a stream socket to a path. Returns an invalid descriptor when nothing answers.
UniqueFd connectToPath(const std::string& path);

}  // namespace tulkan
