#pragma once

// Who may register and who may find which names: the rules of the policy files (see
// policy_folder.h), kept so that a decision costs the length of the name, not the number of rules.
//
// Root and the daemon's own user may always register and find every name. Anyone else may
// register a name only when a register rule that matches it admits them. A name that matches no
// find rule may be found by everyone; one that matches at least one may be found only by those the
// matching find rules admit.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/api/string16.h"

namespace tulkan {

/// Who asks: the kernel's word on the user, and that user's groups in the user database.
struct Identity {
  uid_t uid;
  std::span<const gid_t> groups;
};

/// One line of a policy file, as read.
struct PolicyRule {
  enum Action { kRegister, kFind };
  enum Subject { kAnyone, kUser, kGroup };
  Action action;
  /// The name, or the prefix when the pattern ends in `*` (the empty prefix for `*` alone).
  String16 pattern;
  bool prefix;
  Subject subject;
  /// The uid or gid for kUser and kGroup.
  uint32_t id = 0;
  /// Where the rule stands, and its pattern as written there, for messages.
  std::string file;
  int line = 0;
  std::string patternText;
};

/// The rule as --check-policy prints it: "FILE:LINE: ACTION PATTERN SUBJECT", with the subject's
/// number (`user=998`, `group=29`, `anyone`).
std::string describeRule(const PolicyRule& rule);

class Policy {
 public:
  /// ownerUid: the daemon's own user, who, like root, may do everything.
  explicit Policy(uid_t ownerUid);
  Policy(Policy&&) noexcept;
  Policy& operator=(Policy&&) noexcept;
  ~Policy();

  /// Puts rules in force in place of the ones before.
  void setRules(const std::vector<PolicyRule>& rules);
  bool mayRegister(const Identity& who, const String16& name) const;
  bool mayFind(const Identity& who, const String16& name) const;
  /// Whether a rule names a group: callers' groups need to be known only then.
  bool namesGroups() const { return namesGroups_; }
  size_t ruleCount() const { return ruleCount_; }

 private:
  class PatternIndex;
  bool privileged(const Identity& who) const { return who.uid == 0 || who.uid == ownerUid_; }

  uid_t ownerUid_;
  std::unique_ptr<PatternIndex> register_;
  std::unique_ptr<PatternIndex> find_;
  bool namesGroups_ = false;
  size_t ruleCount_ = 0;
};

}  // namespace tulkan
