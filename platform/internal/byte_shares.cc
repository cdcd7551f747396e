/*
 * Keeps running byte totals: overall, for users other than root and the server's own, and per
 * user, all moved only through change(). mayTake() and farOver() read those totals. change()
 * raises a one-shot flag when bytes come back while someone was held back, and takeFreed() reads
 * and clears that flag.
 */
#include "platform/internal/byte_shares.h"

#include <utility>
#include <vector>

namespace tulkan {

ByteShares::ByteShares(const ShareLimits& limits, uid_t ownUid)
    : limits_(limits), ownUid_(ownUid) {}

bool ByteShares::mayTake(uid_t uid) const {
  if (privileged(uid)) return held_ < limits_.totalBytes;
  return heldBy(uid) < limits_.perUserBytes && heldByOthers_ < othersLimit();
}

// With totalBytes 10000 and reservedBytes 2000, the other users together stop at 8000; a reserve
// at or above the total leaves them 0 instead of wrapping around.
size_t ByteShares::othersLimit() const {
  return limits_.totalBytes > limits_.reservedBytes ? limits_.totalBytes - limits_.reservedBytes
                                                    : 0;
}

// With perUserBytes 1000, a user is far over only above 1500 bytes.
bool ByteShares::farOver(uid_t uid) const { return heldBy(uid) > shareOf(uid) + shareOf(uid) / 2; }

void ByteShares::change(uid_t uid, size_t from, size_t to) {
  if (from == to) return;
  // Taken before the totals move, so it tells whether uid, or everyone, was blocked before these
  // bytes came back.
  const bool heldBack = !mayTake(uid) || held_ >= othersLimit();
  size_t& ofUser = perUser_[uid];
  ofUser = ofUser - from + to;
  held_ = held_ - from + to;
  if (!privileged(uid)) heldByOthers_ = heldByOthers_ - from + to;
  if (ofUser == 0) perUser_.erase(uid);
  // Bytes given back may free this user, or every user that the totals held back.
  if (to < from && heldBack) freed_ = true;
}

std::vector<uid_t> ByteShares::usersFarOver() const {
  std::vector<uid_t> users;
  for (const auto& [uid, bytes] : perUser_) {
    if (farOver(uid)) users.push_back(uid);
  }
  return users;
}

bool ByteShares::takeFreed() { return std::exchange(freed_, false); }

size_t ByteShares::heldBy(uid_t uid) const {
  const auto found = perUser_.find(uid);
  return found == perUser_.end() ? 0 : found->second;
}

}  // namespace tulkan
