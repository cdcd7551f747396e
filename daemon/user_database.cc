#include "daemon/user_database.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>

#include <algorithm>

namespace tulkan {
namespace {

// Entries larger than this (a group with a very long member list) are taken as missing.
constexpr size_t kMaxEntryBytes = 1024 * 1024;

// Runs a reentrant lookup (getpwnam_r and the like) with a buffer that grows as it asks. Returns
// the entry found, or null.
template <typename Entry, typename Lookup>
Entry* lookUp(Entry* entry, std::vector<char>* buffer, const Lookup& lookup) {
  for (size_t size = 4096; size <= kMaxEntryBytes; size *= 2) {
    buffer->resize(size);
    Entry* found = nullptr;
    const int error = lookup(entry, buffer->data(), buffer->size(), &found);
    if (error != ERANGE) return error == 0 ? found : nullptr;
  }
  return nullptr;
}

}  // namespace

std::optional<uid_t> userIdNamed(const std::string& name) {
  passwd entry;
  std::vector<char> buffer;
  const passwd* found = lookUp(&entry, &buffer, [&](passwd* e, char* b, size_t n, passwd** r) {
    return ::getpwnam_r(name.c_str(), e, b, n, r);
  });
  if (found == nullptr) return std::nullopt;
  return found->pw_uid;
}

std::optional<gid_t> groupIdNamed(const std::string& name) {
  group entry;
  std::vector<char> buffer;
  const group* found = lookUp(&entry, &buffer, [&](group* e, char* b, size_t n, group** r) {
    return ::getgrnam_r(name.c_str(), e, b, n, r);
  });
  if (found == nullptr) return std::nullopt;
  return found->gr_gid;
}

std::vector<gid_t> groupsOfUser(uid_t uid) {
  passwd entry;
  std::vector<char> buffer;
  const passwd* found = lookUp(&entry, &buffer, [&](passwd* e, char* b, size_t n, passwd** r) {
    return ::getpwuid_r(uid, e, b, n, r);
  });
  if (found == nullptr) return {};
  std::vector<gid_t> groups(kMaxUserGroups);
  int count = static_cast<int>(groups.size());
  // With more groups than room, getgrouplist fills the room and says how many there are.
  ::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count);
  groups.resize(std::min(static_cast<size_t>(count), groups.size()));
  std::sort(groups.begin(), groups.end());
  return groups;
}

}  // namespace tulkan
