#pragma once

// One non-blocking socket to a peer, served without ever waiting on it: the one way the daemon
// serves its clients and a hosting process serves its own.
//
// What arrives is cut into frames; whole frames go to a handler while the frames queued for the
// peer stay within its limits and its user may make the process hold more; queued frames are
// written as the socket takes them. A peer that stops reading what it is sent is not read from
// until it catches up, so it can only stall itself. Every buffer is bounded: the frame being
// received by maxFrameBytes, the queue by the limits below, and what the peers of one user hold
// together by their ByteShares. One thread.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/api/deadline.h"
#include "platform/api/unique_fd.h"
#include "platform/internal/byte_shares.h"
#include "platform/internal/poller.h"
#include "platform/internal/transport.h"

namespace tulkan {

struct PeerLimits {
  /// Parcel bytes a frame from the peer may carry; a header announcing more closes the peer.
  size_t maxFrameBytes = kMaxParcelBytes;
  /// Bytes queued for the peer beyond which it is not read until it has read some.
  size_t maxQueuedBytes = 0;
  /// Descriptors queued for the peer at which it is not read until it has read some.
  size_t maxQueuedDescriptors = 1;
  /// Whether the peer's frames may bring descriptors (at most a frame's each); when not, a frame
  /// that announces or brings any closes the peer.
  bool acceptDescriptors = false;
};

class Peer {
 public:
  /// Handles one whole frame the peer sent. Returns false when the peer may not send such a
  /// frame: the peer is then done with.
  using FrameHandler = std::function<bool(Frame& frame)>;

  /// The frames one call of serve() hands on at most, so that a peer which sends many at once
  /// waits for its next turn instead of keeping others waiting.
  static constexpr size_t kFramesPerTurn = 4;

  /// Takes a non-blocking socket of uid's, watched under key once watch() succeeds; what it makes
  /// the process hold is charged to uid. The poller and the shares must outlive the peer (the
  /// PeerGroup that owns the peer owns them too).
  Peer(UniqueFd socket, uint64_t key, uid_t uid, const PeerLimits& limits, Poller& poller,
       ByteShares& shares);
  /// Gives the peer's bytes back to the shares and closes the socket.
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  /// Starts watching the socket; fails with the poll set's error.
  Status watch();

  /// Serves the peer after the poller reported event (or with an empty event, to answer frames
  /// held back earlier): writes what is queued, reads what arrived unless whole frames still
  /// wait, and hands at most kFramesPerTurn whole frames to handle while the peer may be
  /// answered. Returns false when the peer is done with: it hung up, its socket failed, or it
  /// sent a malformed or oversized frame.
  bool serve(const Poller::Event& event, const FrameHandler& handle);

  /// Queues a frame for the peer and writes what the socket takes now. Returns false when the
  /// socket failed: the peer is done with, and serve() says so too.
  bool send(const FrameHeader& header, const uint8_t* data, UniqueFd descriptor = UniqueFd());
  /// The same with the descriptors the header announces.
  bool send(const FrameHeader& header, const uint8_t* data, std::vector<UniqueFd> descriptors);
  /// Queues a frame without writing it, so that many frames go in one write: flush() then.
  void push(const FrameHeader& header, const uint8_t* data);
  /// Writes what the socket takes now; false as send() returns false.
  bool flush();

  /// Whether a whole frame waits that the peer may be answered now: it wants another turn.
  bool hasWork() const;
  /// Since when the peer has held part of a frame, the rest of which has not come.
  std::optional<Deadline::Clock::time_point> partialSince() const { return partialSince_; }
  /// Bytes sent to the peer that it has not read yet: queued here, or waiting in its socket.
  size_t unreadBytes() const;
  /// The bytes of the process the peer holds: its frame being received and its queue.
  size_t heldBytes() const { return accounted_; }
  size_t queuedBytes() const { return output_.queuedBytes(); }
  size_t queuedDescriptors() const { return output_.queuedDescriptors(); }
  uid_t uid() const { return uid_; }
  uint64_t key() const { return key_; }

 private:
  bool mayAnswer() const;
  bool mayRead() const;
  bool answer(const FrameHandler& handle);
  // Charges what the peer holds now to its user.
  void account();
  // Brings the shares and the poller up to date with the buffers.
  void settle();

  UniqueFd socket_;
  uint64_t key_;
  uid_t uid_;
  PeerLimits limits_;
  Poller& poller_;
  ByteShares& shares_;
  FrameReader reader_;
  OutputQueue output_;
  size_t accounted_ = 0;
  std::optional<Deadline::Clock::time_point> partialSince_;
  bool watchingInput_ = true;
  bool watchingOutput_ = false;
  bool failed_ = false;
};

}  // namespace tulkan
