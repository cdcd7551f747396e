#pragma once

// The bytes the peers of one server (the daemon, a hosting process) make it hold, in all and of
// each user, and whether a user's peers may make it hold more.
//
// Any local user may connect, so one user alone must not be able to fill the buffers that every
// user shares: each user other than root and the server's own may hold a share of the total, and
// those users together leave a reserve to root and the server's own user, so that hosts can
// always register and root can always look up and call however many accounts flood the server.

#include <sys/types.h>

#include <cstddef>
#include <unordered_map>
#include <vector>

namespace tulkan {

struct ShareLimits {
  /// Bytes all users together may hold.
  size_t totalBytes = 0;
  /// Bytes one user other than root and the server's own may hold.
  size_t perUserBytes = 0;
  /// Bytes of the total that only root and the server's own user may take.
  size_t reservedBytes = 0;
};

class ByteShares {
 public:
  /// ownUid: the server's own user, who like root may take the reserve and is held to no share.
  ByteShares(const ShareLimits& limits, uid_t ownUid);

  /// Whether the peers of uid may make the server hold more: root and the server's own user
  /// while all together hold less than the total; any other user while it holds less than its
  /// share and the users other than those two hold less than the total without the reserve.
  bool mayTake(uid_t uid) const;
  /// Whether uid holds more than its share by over half of it, which taking bytes only while
  /// mayTake() cannot reach: its biggest peers are then closed.
  bool farOver(uid_t uid) const;
  std::vector<uid_t> usersFarOver() const;
  /// Moves what a peer of uid holds from `from` bytes to `to`.
  void change(uid_t uid, size_t from, size_t to);
  /// True once after a user who could not take bytes might again: peers that waited may go on.
  bool takeFreed();

  size_t heldBy(uid_t uid) const;
  /// What uid may hold: its share, or the total for root and the server's own user.
  size_t shareOf(uid_t uid) const {
    return privileged(uid) ? limits_.totalBytes : limits_.perUserBytes;
  }
  size_t held() const { return held_; }
  bool privileged(uid_t uid) const { return uid == 0 || uid == ownUid_; }

 private:
  // What the users other than root and the server's own may hold together.
  size_t othersLimit() const;

  ShareLimits limits_;
  uid_t ownUid_;
  size_t held_ = 0;
  size_t heldByOthers_ = 0;                    // by users other than root and the server's own
  std::unordered_map<uid_t, size_t> perUser_;  // users who hold at least a byte
  bool freed_ = false;
};

}  // namespace tulkan
