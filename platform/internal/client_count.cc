/*
 * Counts connected clients in all and per user. A server asks admits() before accepting a client
 * and must pair each add() with a remove() for the same uid to keep both counts right.
 */
#include "platform/internal/client_count.h"

namespace tulkan {

ClientCount::ClientCount(size_t maxTotal, size_t maxPerUser, uid_t ownUid)
    : maxTotal_(maxTotal), maxPerUser_(maxPerUser), ownUid_(ownUid) {}

bool ClientCount::admits(uid_t uid, bool privilegedOnly) const {
  const auto ofUser = perUser_.find(uid);
  // The per-user cap holds for root and the server's own user too: with maxPerUser 4, a fifth
  // client of root is refused.
  if (ofUser != perUser_.end() && ofUser->second >= maxPerUser_) return false;
  if (uid == 0 || uid == ownUid_) return true;
  return !privilegedOnly && total_ < maxTotal_;
}

void ClientCount::add(uid_t uid) {
  ++perUser_[uid];
  ++total_;
}

void ClientCount::remove(uid_t uid) {
  auto ofUser = perUser_.find(uid);
  // A uid that was never added changes nothing, so total_ stays equal to the sum over the map.
  if (ofUser == perUser_.end()) return;
  if (--ofUser->second == 0) perUser_.erase(ofUser);
  --total_;
}

}  // namespace tulkan
