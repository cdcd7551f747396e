#pragma once

// How many clients a server (the daemon, a hosting process) holds, in all and of each user, and
// whether one more fits.

#include <sys/types.h>

#include <cstddef>
#include <unordered_map>

namespace tulkan {

class ClientCount {
 public:
  /// ownUid: the server's own user, who like root is not refused for the total.
  ClientCount(size_t maxTotal, size_t maxPerUser, uid_t ownUid);

  /// Whether one more client of uid fits: at most maxPerUser of one user, and at most maxTotal in
  /// all, except that root and the server's own user are not refused for the total (users who
  /// flood the server from many accounts cannot lock out its administrators, or a host that must
  /// register again). With privilegedOnly, no other user fits.
  bool admits(uid_t uid, bool privilegedOnly = false) const;
  void add(uid_t uid);
  void remove(uid_t uid);

 private:
  size_t maxTotal_;
  size_t maxPerUser_;
  uid_t ownUid_;
  size_t total_ = 0;
  std::unordered_map<uid_t, size_t> perUser_;  // users with at least one client
};

}  // namespace tulkan
