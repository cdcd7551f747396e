#pragma once

// The peers of one server (the daemon, a hosting process), served in turns by user and within
// their users' shares of its buffers, so that no local user can make the server stop serving the
// others:
//
// - Bytes. What a peer makes the server hold is charged to its user (ByteShares). A peer whose
//   user may take no more is not read from or answered; it waits until its user's bytes go down.
//   The biggest peers of a user far over its share are closed first.
// - Time. Peers with work (whole frames to answer, events the poller reported) are served a round
//   at a time. In a round every user with work has one turn, root and the server's own user
//   first: at most kPeersPerUserTurn of its peers are served, each of which hands on at most
//   Peer::kFramesPerTurn frames. A flood from one user costs that user its own turns. After
//   kFramesPerWake frames the loop looks for new events again, so that a user who just sent a
//   request is in the next round.
// - Unfinished frames. A peer that has held part of a frame for longer than maxPartialFrameTime
//   is closed: the bytes it holds cannot be held for ever by a sender that never finishes.
//
// The group owns its peers; the server keeps what it knows of each under the same key. One
// thread.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/api/deadline.h"
#include "platform/api/status.h"
#include "platform/api/unique_fd.h"
#include "platform/internal/byte_shares.h"
#include "platform/internal/peer.h"
#include "platform/internal/poller.h"

namespace tulkan {

class PeerGroup {
 public:
  /// Peers of one user served in one turn.
  static constexpr size_t kPeersPerUserTurn = 4;
  /// Frames handed on between two looks for new events: a request that just came waits for at
  /// most this many others before its user's turn.
  static constexpr size_t kFramesPerWake = 16;

  /// Handles one whole frame of the peer under key; returns false when the peer is done with.
  using FrameHandler = std::function<bool(uint64_t key, Frame& frame)>;
  /// A peer served in a turn, and whether it is still open (when not, the server removes it).
  struct Served {
    uint64_t key;
    bool open;
  };

  /// ownUid: the server's own user, who like root may take the reserve of the shares. The poller
  /// must outlive the group.
  PeerGroup(Poller& poller, const ShareLimits& shares, uid_t ownUid,
            std::chrono::milliseconds maxPartialFrameTime);
  PeerGroup(const PeerGroup&) = delete;
  PeerGroup& operator=(const PeerGroup&) = delete;

  /// Takes a non-blocking socket of uid's, served under key. Fails with the poll set's error, the
  /// socket then closed.
  Status add(uint64_t key, uid_t uid, UniqueFd socket, const PeerLimits& limits);
  /// The peer under key, or null.
  Peer* find(uint64_t key) const;
  /// Closes the peer under key and gives its bytes back.
  void remove(uint64_t key);

  /// Notes what the poller reported for a peer: it is served in a coming turn.
  void noteEvent(const Poller::Event& event);
  /// Notes that a peer waits for its user's share: it is served once its user may take bytes.
  void waitForShare(uint64_t key);
  /// Whether peers wait for a turn: the loop should not wait for events then.
  bool hasWork() const { return !users_.empty(); }
  /// Serves rounds of turns until no peer has work or kFramesPerWake frames were handed on,
  /// appending every peer served to *served; then appends, as not open, the peers to close now:
  /// those that held part of a frame for too long, and the biggest peers of each user far over
  /// its share, as many as bring it back within.
  void serveTurns(const FrameHandler& handle, std::vector<Served>* served);
  /// How long the loop may wait for events, as Poller::wait takes it, when it has otherMs to
  /// wait otherwise (-1: for ever): not at all while peers have work, and no longer than until a
  /// part of a frame becomes overdue.
  int msToWait(int otherMs) const;

  const ByteShares& shares() const { return shares_; }
  /// For bytes the server holds for a peer's user outside the peer (replies waiting their turn).
  ByteShares& shares() { return shares_; }

 private:
  using Clock = Deadline::Clock;

  void markReady(uint64_t key, uid_t uid, const Poller::Event& event);
  void servePeer(uint64_t key, const Peer::FrameHandler& handle, std::vector<Served>* served);
  void collectOverdue(std::vector<Served>* served) const;
  // Puts the peers whose users may take bytes again back in the turns.
  void wakeFreed();

  Poller& poller_;
  // Declared before peers_, so that it outlives them: each peer gives its bytes back to it as it
  // is destroyed.
  ByteShares shares_;
  std::chrono::milliseconds maxPartialFrameTime_;
  std::unordered_map<uint64_t, std::unique_ptr<Peer>> peers_;
  // The turns: users with work in the order they came, the peers of each with work, and what
  // the poller reported for each of those.
  std::vector<uid_t> users_;
  std::unordered_map<uid_t, std::deque<uint64_t>> ready_;
  std::unordered_map<uint64_t, Poller::Event> pending_;
  // Peers that wait for their user's share, by user.
  std::unordered_map<uid_t, std::unordered_set<uint64_t>> waiting_;
  // Peers holding part of a frame, by when it began (Peer::partialSince(), which only serving a
  // peer changes).
  std::set<std::pair<Clock::time_point, uint64_t>> partials_;
};

}  // namespace tulkan
