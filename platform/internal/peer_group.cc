/*
 * Holds every peer under its key and decides when each is served. Poller events and leftover work
 * enter through markReady, which keeps one merged event per peer in pending_, queues the key in
 * its user's deque in ready_, and records users with work, in order, in users_. serveTurns runs
 * rounds over users_, privileged users first, then reports the peers to close. Peers whose user
 * may take no more bytes wait in waiting_ until wakeFreed requeues them. partials_ orders peers by
 * when their unfinished frame began, so collectOverdue and msToWait need only its front.
 */
#include "platform/internal/peer_group.h"

#include <algorithm>

namespace tulkan {

PeerGroup::PeerGroup(Poller& poller, const ShareLimits& shares, uid_t ownUid,
                     std::chrono::milliseconds maxPartialFrameTime)
    : poller_(poller), shares_(shares, ownUid), maxPartialFrameTime_(maxPartialFrameTime) {}

Status PeerGroup::add(uint64_t key, uid_t uid, UniqueFd socket, const PeerLimits& limits) {
  auto peer = std::make_unique<Peer>(std::move(socket), key, uid, limits, poller_, shares_);
  Status watched = peer->watch();
  // On failure the peer is never stored and is destroyed when this method returns, closing its
  // socket.
  if (watched.ok()) peers_.emplace(key, std::move(peer));
  return watched;
}

Peer* PeerGroup::find(uint64_t key) const {
  const auto found = peers_.find(key);
  return found == peers_.end() ? nullptr : found->second.get();
}

void PeerGroup::remove(uint64_t key) {
  const auto found = peers_.find(key);
  if (found == peers_.end()) return;
  const uid_t uid = found->second->uid();
  // partials_ is keyed by (start, key), so the start must be read before the peer is destroyed.
  if (const auto since = found->second->partialSince()) partials_.erase({*since, key});
  peers_.erase(found);
  // Its place in the turns is skipped when it comes up: pending_ no longer has it.
  pending_.erase(key);
  const auto waiting = waiting_.find(uid);
  // An emptied set stays in waiting_ until wakeFreed erases the whole entry.
  if (waiting != waiting_.end()) waiting->second.erase(key);
}

void PeerGroup::noteEvent(const Poller::Event& event) {
  const Peer* peer = find(event.key);
  if (peer != nullptr) markReady(event.key, peer->uid(), event);
}

void PeerGroup::waitForShare(uint64_t key) {
  const Peer* peer = find(key);
  if (peer != nullptr) waiting_[peer->uid()].insert(key);
}

void PeerGroup::markReady(uint64_t key, uid_t uid, const Poller::Event& event) {
  // A peer is queued at most once: a second event before its turn only ORs in its flags, so
  // readable then writable leaves one event with both set.
  const auto [entry, added] = pending_.try_emplace(key, event);
  if (!added) {
    entry->second.readable |= event.readable;
    entry->second.writable |= event.writable;
    entry->second.hangup |= event.hangup;
    return;
  }
  std::deque<uint64_t>& keys = ready_[uid];
  // During a round this can push a user still in the round's list; serveTurns drops that duplicate
  // when it builds the next order.
  if (keys.empty()) users_.push_back(uid);
  keys.push_back(key);
}

void PeerGroup::serveTurns(const FrameHandler& handle, std::vector<Served>* served) {
  size_t frames = 0;
  wakeFreed();
  while (!users_.empty() && frames < kFramesPerWake) {
    // One round: root and the server's own user first, then the others in the order they came.
    std::vector<uid_t> round = users_;
    std::stable_partition(round.begin(), round.end(),
                          [&](uid_t uid) { return shares_.privileged(uid); });
    // From here users_ records only users who gain work while this round is served.
    users_.clear();
    for (const uid_t uid : round) {
      std::deque<uint64_t>& keys = ready_[uid];
      for (size_t turn = 0; turn < kPeersPerUserTurn && !keys.empty(); ++turn) {
        const uint64_t key = keys.front();
        keys.pop_front();
        servePeer(
            key,
            [&](Frame& frame) {
              // Every frame counts, but the cap is checked only between rounds, so one round can
              // go past kFramesPerWake.
              ++frames;
              return handle(key, frame);
            },
            served);
      }
    }
    // Users with work left keep their order, and those who came during the round follow.
    std::vector<uid_t> next;
    for (const uid_t uid : round) {
      const auto keys = ready_.find(uid);
      if (keys == ready_.end()) continue;
      if (keys->second.empty()) {
        // Users without work leave ready_, so its size follows the users that have work.
        ready_.erase(keys);
      } else {
        next.push_back(uid);
      }
    }
    for (const uid_t uid : users_) {
      if (std::find(next.begin(), next.end(), uid) == next.end()) next.push_back(uid);
    }
    users_ = std::move(next);
    // Between rounds, so that peers freed by this round can be served in the next one.
    wakeFreed();
  }
  collectOverdue(served);
}

void PeerGroup::servePeer(uint64_t key, const Peer::FrameHandler& handle,
                          std::vector<Served>* served) {
  const auto entry = pending_.find(key);
  // The event is taken out before serving, so markReady can queue the peer again with a fresh
  // event.
  if (entry == pending_.end()) return;  // removed since it was noted
  const Poller::Event event = entry->second;
  pending_.erase(entry);
  Peer* peer = find(key);
  if (peer == nullptr) return;
  const auto partBefore = peer->partialSince();
  const bool open = peer->serve(event, handle);
  const auto partAfter = peer->partialSince();
  // partials_ changes only when the start of the unfinished frame moved, appeared or went.
  if (partBefore != partAfter) {
    if (partBefore) partials_.erase({*partBefore, key});
    if (partAfter) partials_.emplace(*partAfter, key);
  }
  // Closed peers are reported too, so the server can remove them.
  served->push_back(Served{key, open});
  if (!open) return;
  if (peer->hasWork()) {
    // An event with no flags: the peer still has frames to hand on without new input.
    markReady(key, peer->uid(), Poller::Event{key});
  } else if (!shares_.mayTake(peer->uid())) {
    waiting_[peer->uid()].insert(key);
  }
}

void PeerGroup::wakeFreed() {
  // The scan runs only when takeFreed() reports true.
  if (!shares_.takeFreed()) return;
  for (auto users = waiting_.begin(); users != waiting_.end();) {
    if (!shares_.mayTake(users->first)) {
      ++users;
      continue;
    }
    for (const uint64_t key : users->second) markReady(key, users->first, Poller::Event{key});
    users = waiting_.erase(users);
  }
}

void PeerGroup::collectOverdue(std::vector<Served>* served) const {
  const Clock::time_point now = Clock::now();
  for (const auto& [since, key] : partials_) {
    // Sorted by start, so the first peer not yet overdue ends the scan: with a limit of 5000 ms, a
    // frame begun 3 s ago has 2 s left and stops it.
    if (since + maxPartialFrameTime_ > now) break;
    served->push_back(Served{key, false});
  }
  for (const uid_t uid : shares_.usersFarOver()) {
    std::vector<const Peer*> ofUser;
    for (const auto& [key, peer] : peers_) {
      if (peer->uid() == uid) ofUser.push_back(peer.get());
    }
    std::sort(ofUser.begin(), ofUser.end(),
              [](const Peer* a, const Peer* b) { return a->heldBytes() > b->heldBytes(); });
    // Closing the biggest first frees the most with the fewest peers lost.
    size_t held = shares_.heldBy(uid);
    // With 10 MiB held, a 4 MiB share and peers of 5, 3 and 2 MiB: closing 5 leaves 5, closing 3
    // leaves 2, and the loop stops.
    for (const Peer* peer : ofUser) {
      if (held <= shares_.shareOf(uid)) break;
      served->push_back(Served{peer->key(), false});
      held -= peer->heldBytes();
    }
  }
}

int PeerGroup::msToWait(int otherMs) const {
  if (hasWork()) return 0;
  if (partials_.empty()) return otherMs;
  // The oldest partial frame is the first to become overdue. With otherMs 200 and 50 ms left, the
  // result is 50; with otherMs -1 it is the 50 alone.
  const int overdueMs = Deadline::at(partials_.begin()->first + maxPartialFrameTime_).remainingMs();
  return otherMs < 0 ? overdueMs : std::min(otherMs, overdueMs);
}

}  // namespace tulkan
