#pragma once

// What the daemon asks of the user database (passwd and group, through the system's name
// service): user and group names in policy files, and the groups of a caller's user.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tulkan {

/// Groups kept of one user at most, so that a caller's memory in the daemon stays small; a user
/// in more groups is taken to be in the first of them.
inline constexpr size_t kMaxUserGroups = 256;

std::optional<uid_t> userIdNamed(const std::string& name);
std::optional<gid_t> groupIdNamed(const std::string& name);
/// The groups of the user with uid, primary and supplementary, sorted; none when the database has
/// no such user.
std::vector<gid_t> groupsOfUser(uid_t uid);

}  // namespace tulkan
