#pragma once

// One non-blocking socket to a peer, served without ever waiting on it: the one way the daemon
// serves its clients and a hosting process serves its own.
//
// What arrives is cut into frames; whole frames go to a handler while the frames queued for the
// peer stay within its limits; queued frames are written as the socket takes them. A peer that
// stops reading what it is sent is not read from until it catches up, so it can only stall itself.
// Every buffer is bounded: the frame being received by maxFrameBytes, the queue by the limits
// below, and a group of peers together by a BufferBudget. One thread.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/poller.h"
#include "platform/transport.h"
#include "platform/unique_fd.h"

namespace tulkan {

struct PeerLimits {
  /// Parcel bytes a frame from the peer may carry; a header announcing more closes the peer.
  size_t maxFrameBytes = kMaxParcelBytes;
  /// Bytes queued for the peer beyond which it is not read until it has read some.
  size_t maxQueuedBytes = 0;
  /// Descriptors queued for the peer at which it is not read until it has read some.
  size_t maxQueuedDescriptors = 1;
};

/// The bytes the peers of one process hold in their buffers between them, and the most they may.
/// Past the limit, a peer that holds nothing more is still served one request at a time, so that
/// peers which stall cannot stop others; every other peer waits until bytes are given back.
class BufferBudget {
 public:
  explicit BufferBudget(size_t limitBytes) : limit_(limitBytes) {}

  bool exhausted() const { return used_ >= limit_; }
  size_t used() const { return used_; }
  /// True once after the budget went from exhausted to not: the peers that waited may go on.
  bool takeFreed();

 private:
  friend class Peer;
  void change(size_t from, size_t to);

  size_t limit_;
  size_t used_ = 0;
  bool freed_ = false;
};

class Peer {
 public:
  /// Handles one whole frame the peer sent. Returns false when the peer may not send such a
  /// frame: the peer is then done with.
  using FrameHandler = std::function<bool(Frame& frame)>;

  /// Takes a non-blocking socket, watched under key once watch() succeeds. The poller and the
  /// budget must outlive the peer.
  Peer(UniqueFd socket, uint64_t key, const PeerLimits& limits, Poller& poller,
       BufferBudget& budget);
  /// Gives the peer's bytes back to the budget and closes the socket.
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  /// Starts watching the socket; fails with the poll set's error.
  Status watch();

  /// Serves the peer after the poller reported event (or with an empty event, to answer frames
  /// held back while the budget was exhausted): writes what is queued, reads what arrived and
  /// hands whole frames to handle while the peer may be answered. Returns false when the peer is
  /// done with: it hung up, its socket failed, or it sent a malformed or oversized frame.
  bool serve(const Poller::Event& event, const FrameHandler& handle);

  /// Queues a frame for the peer and writes what the socket takes now. Returns false when the
  /// socket failed: the peer is done with, and serve() says so too.
  bool send(const FrameHeader& header, const uint8_t* data, UniqueFd descriptor = UniqueFd());

  /// Bytes sent to the peer that it has not read yet: queued here, or waiting in its socket.
  size_t unreadBytes() const;
  size_t queuedBytes() const { return output_.queuedBytes(); }
  size_t queuedDescriptors() const { return output_.queuedDescriptors(); }
  int socket() const { return socket_.get(); }

 private:
  bool mayAnswer() const;
  bool mayRead() const;
  bool answer(const FrameHandler& handle);
  // Brings the budget and the poller up to date with the buffers.
  void settle();

  UniqueFd socket_;
  uint64_t key_;
  PeerLimits limits_;
  Poller& poller_;
  BufferBudget& budget_;
  FrameReader reader_;
  OutputQueue output_;
  size_t accounted_ = 0;
  bool watchingInput_ = true;
  bool watchingOutput_ = false;
  bool failed_ = false;
};

}  // namespace tulkan
