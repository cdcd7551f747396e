#pragma once

// Reads the policy files: every `*.conf` file of a folder, in name order, one rule a line:
//
//   register sensors.*   user=sensord
//   find     audio.*     group=audio
//   register test.*      anyone
//
// `#` starts a comment and blank lines are ignored. A rule is an action (register or find), a
// pattern (a service name, or a prefix followed by `*`, `*` alone matching every name) and a
// subject (`user=NAME|UID`, `group=NAME|GID` or `anyone`); user and group names are looked up in
// the user database as the folder is read.
//
// What a policy may cost is bounded: kMaxPolicyFiles files of at most kMaxPolicyFileBytes each,
// kMaxPolicyRules rules in all, patterns of at most kMaxNameUnits units (a name's length).

#include <cstddef>
#include <string>
#include <vector>

#include "daemon/policy.h"
#include "platform/api/status.h"

namespace tulkan {

/// Where tulkand reads its policy unless told otherwise.
inline constexpr char kDefaultPolicyFolder[] = "/etc/tulkan/policy.d";

inline constexpr size_t kMaxPolicyFiles = 256;
inline constexpr size_t kMaxPolicyFileBytes = 256 * 1024;
inline constexpr size_t kMaxPolicyRules = 10000;

/// Reads every rule of the folder into *rules, in the order of the files and their lines. Fails
/// with kNameNotFound when the folder does not exist, and with kInvalidName when any file is
/// wrong: the message then has one line for every error, "FILE:LINE: what is wrong" ("FILE: ..."
/// for an error of the whole file), and *rules is left alone.
Status readPolicyFolder(const std::string& folder, std::vector<PolicyRule>* rules);

}  // namespace tulkan
