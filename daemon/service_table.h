#pragma once

// The daemon's table of services: which hosting process serves each registered name.
//
// Names are kept in order of their 16-bit units. A host's names are removed all at once when its
// connection ends. Lookups and removals cost O(log n) per name.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/api/string16.h"

namespace tulkan {

/// A name may be registered when it has 1 to kMaxNameUnits units, no control unit (below 0x20,
/// the 0 unit included, or 0x7F) and no unpaired surrogate. Returns false otherwise.
bool isValidServiceName(const String16& name);

/// One registered name: the host (its id among the server's clients) and the object's handle there.
struct Registration {
  uint32_t hostId;
  uint32_t handle;
};

class ServiceTable {
 public:
  /// Registers name. Returns kOk, kInvalidName (see isValidServiceName) or kNameTaken.
  int32_t add(const String16& name, Registration registration);
  /// The registration of name, or null.
  const Registration* find(const String16& name) const;
  /// True while the host has at least one name.
  bool hasHost(uint32_t hostId) const { return hostNames_.contains(hostId); }
  /// Removes every name of the host and returns them, in the order they were registered.
  std::vector<String16> removeHost(uint32_t hostId);

  /// The names of the host and their handles, in the order they were registered.
  std::vector<std::pair<const String16*, uint32_t>> namesOf(uint32_t hostId) const;

  /// The names after `after` (from the first when absent) that `shown` accepts, in order, as many
  /// as fit in budgetBytes of parcel data (at least one). *more tells whether names remain beyond
  /// them (names that `shown` would then refuse, perhaps).
  std::vector<const String16*> namesAfter(
      const std::optional<String16>& after, size_t budgetBytes, bool* more,
      const std::function<bool(const String16&)>& shown = [](const String16&) {
        return true;
      }) const;
  size_t size() const { return names_.size(); }

 private:
  using Names = std::map<String16, Registration>;
  Names names_;
  std::unordered_map<uint32_t, std::vector<Names::iterator>> hostNames_;
};

}  // namespace tulkan
