/*
 * Decides whether an identity may register or find a name. setRules sorts the rules by action into
 * two PatternIndex objects. Each holds exact-name grants in a hash table and prefix grants in a
 * tree of code units. judge looks up both and returns no rule, refused or admitted. A privileged
 * caller passes without any lookup. Registering needs an admitting rule, while finding is allowed
 * unless a matching rule refuses it.
 */
#include "daemon/policy.h"

#include <algorithm>
#include <map>
#include <utility>

namespace tulkan {

// Whom the rules of one pattern admit, all of them together.
struct Grant {
  bool anyone = false;
  std::vector<uid_t> users;   // sorted
  std::vector<gid_t> groups;  // sorted

  // Ids are inserted at their lower_bound so that admits can binary-search them: adding user 5 to
  // {3, 7} gives {3, 5, 7}. Duplicate ids are kept.
  void add(const PolicyRule& rule) {
    if (rule.subject == PolicyRule::kAnyone) anyone = true;
    auto& ids = rule.subject == PolicyRule::kUser ? users : groups;
    if (rule.subject != PolicyRule::kAnyone)
      ids.insert(std::lower_bound(ids.begin(), ids.end(), rule.id), rule.id);
  }

  bool admits(const Identity& who) const {
    if (anyone || std::binary_search(users.begin(), users.end(), who.uid)) return true;
    return std::any_of(who.groups.begin(), who.groups.end(), [&](gid_t group) {
      return std::binary_search(groups.begin(), groups.end(), group);
    });
  }
};

// The patterns of one action. Names go in a hash table; prefixes in a tree of their units, walked
// along the name, so that finding every pattern that matches a name costs its length.
class Policy::PatternIndex {
 public:
  // The order matters: std::max in judge lets kRefused override kNoRule.
  enum Judgement { kNoRule, kRefused, kAdmitted };

  void add(const PolicyRule& rule) {
    if (!rule.prefix) {
      names_[rule.pattern.units()].add(rule);
      return;
    }
    size_t node = 0;
    for (const char16_t unit : rule.pattern.units()) {
      // The new child's index is taken as nodes_.size() before emplace_back grows the vector. next
      // is read first, because the reallocation may leave child pointing at storage that no longer
      // holds the node.
      auto [child, added] = nodes_[node].children.try_emplace(unit, nodes_.size());
      const size_t next = child->second;
      if (added) nodes_.emplace_back();
      node = next;
    }
    // All rules that end at the same prefix share one Grant.
    if (nodes_[node].grant < 0) {
      nodes_[node].grant = static_cast<int>(grants_.size());
      grants_.emplace_back();
    }
    grants_[static_cast<size_t>(nodes_[node].grant)].add(rule);
  }

  Judgement judge(const Identity& who, const String16& name) const {
    Judgement judgement = kNoRule;
    if (names_.empty() && grants_.empty()) return judgement;
    const auto weigh = [&](const Grant& grant) {
      judgement = grant.admits(who) ? kAdmitted : std::max(judgement, kRefused);
    };
    if (auto exact = names_.find(name.units()); exact != names_.end()) weigh(exact->second);
    size_t node = 0;
    // The root is weighed first, then each node reached after consuming a unit, so prefix "ab"
    // matches both "ab" and "abc". The walk stops at the first admission, at the end of the name,
    // or where no child continues. For example, with prefix "a" granted to user 1, user 2 asking
    // for "ab" is refused at "a", and the walk then breaks, since "a" has no child 'b'.
    for (size_t i = 0; judgement != kAdmitted; ++i) {
      if (nodes_[node].grant >= 0) weigh(grants_[static_cast<size_t>(nodes_[node].grant)]);
      if (i == name.size()) break;
      const auto child = nodes_[node].children.find(name[i]);
      if (child == nodes_[node].children.end()) break;
      node = child->second;
    }
    return judgement;
  }

 private:
  struct Node {
    std::map<char16_t, size_t> children;
    int grant = -1;  // in grants_, when a prefix ends here
  };

  std::unordered_map<std::u16string, Grant> names_;
  // The root exists from the start, so add and judge can always index nodes_[0].
  std::vector<Node> nodes_ = std::vector<Node>(1);  // the root: the empty prefix
  std::vector<Grant> grants_;
};

std::string describeRule(const PolicyRule& rule) {
  std::string text = rule.file + ":" + std::to_string(rule.line) + ": ";
  text += rule.action == PolicyRule::kRegister ? "register " : "find ";
  text += rule.patternText + " ";
  switch (rule.subject) {
    case PolicyRule::kAnyone:
      return text + "anyone";
    case PolicyRule::kUser:
      return text + "user=" + std::to_string(rule.id);
    case PolicyRule::kGroup:
      return text + "group=" + std::to_string(rule.id);
  }
  return text;
}

Policy::Policy(uid_t ownerUid)
    : ownerUid_(ownerUid),
      register_(std::make_unique<PatternIndex>()),
      find_(std::make_unique<PatternIndex>()) {}

Policy::Policy(Policy&&) noexcept = default;
Policy& Policy::operator=(Policy&&) noexcept = default;
Policy::~Policy() = default;

void Policy::setRules(const std::vector<PolicyRule>& rules) {
  // Fresh indexes are built and then moved in, so each call replaces every earlier rule rather
  // than adding to it.
  auto registering = std::make_unique<PatternIndex>();
  auto finding = std::make_unique<PatternIndex>();
  namesGroups_ = false;
  for (const PolicyRule& rule : rules) {
    (rule.action == PolicyRule::kRegister ? *registering : *finding).add(rule);
    if (rule.subject == PolicyRule::kGroup) namesGroups_ = true;
  }
  register_ = std::move(registering);
  find_ = std::move(finding);
  ruleCount_ = rules.size();
}

bool Policy::mayRegister(const Identity& who, const String16& name) const {
  return privileged(who) || register_->judge(who, name) == PatternIndex::kAdmitted;
}

bool Policy::mayFind(const Identity& who, const String16& name) const {
  // A name that no rule matches may be found by anyone.
  return privileged(who) || find_->judge(who, name) != PatternIndex::kRefused;
}

}  // namespace tulkan
