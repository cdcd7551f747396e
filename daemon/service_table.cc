/*
 * Keeps each registered name in a map ordered by 16-bit units, and for each host a vector of
 * iterators into that map in the order its names were added. add validates a name, inserts it only
 * if absent, then appends its iterator to the host's list. removeHost and namesOf walk that list
 * instead of searching the map. namesAfter walks the map from just past a given name, charging
 * each shown name its parcel size against a byte budget.
 */
#include "daemon/service_table.h"

#include "platform/api/parcel.h"
#include "platform/api/status.h"
#include "platform/internal/protocol.h"

namespace tulkan {
namespace {

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

bool isValidServiceName(const String16& name) {
  // Size counts 16-bit units, so a surrogate pair uses two of the kMaxNameUnits.
  if (name.empty() || name.size() > kMaxNameUnits) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char16_t unit = name[i];
    // Control units would let a name rewrite a terminal or forge lines in listings and logs.
    if (unit < 0x20 || unit == 0x7F || isLowSurrogate(unit)) return false;
    // A high surrogate must be followed by a low one; the index then skips past the low unit so
    // the check above does not reject it as unpaired. Example: "x" then D83D has i + 1 == size at
    // i = 1, so it is refused.
    if (isHighSurrogate(unit)) {
      if (i + 1 == name.size() || !isLowSurrogate(name[i + 1])) return false;
      ++i;
    }
  }
  return true;
}

int32_t ServiceTable::add(const String16& name, Registration registration) {
  if (!isValidServiceName(name)) return kInvalidName;
  // try_emplace leaves an existing entry untouched, and a taken name returns before hostNames_
  // changes, so a host's list holds only names it owns.
  auto [entry, added] = names_.try_emplace(name, registration);
  if (!added) return kNameTaken;
  // Map iterators stay valid while other entries are inserted or erased, so this one stays usable
  // until removeHost erases it.
  hostNames_[registration.hostId].push_back(entry);
  return kOk;
}

const Registration* ServiceTable::find(const String16& name) const {
  auto entry = names_.find(name);
  return entry == names_.end() ? nullptr : &entry->second;
}

std::vector<String16> ServiceTable::removeHost(uint32_t hostId) {
  std::vector<String16> removed;
  auto host = hostNames_.find(hostId);
  if (host == hostNames_.end()) return removed;
  for (Names::iterator entry : host->second) {
    removed.push_back(entry->first);
    names_.erase(entry);
  }
  hostNames_.erase(host);
  return removed;
}

std::vector<std::pair<const String16*, uint32_t>> ServiceTable::namesOf(uint32_t hostId) const {
  std::vector<std::pair<const String16*, uint32_t>> names;
  auto host = hostNames_.find(hostId);
  if (host == hostNames_.end()) return names;
  for (Names::iterator entry : host->second)
    names.emplace_back(&entry->first, entry->second.handle);
  return names;
}

std::vector<const String16*> ServiceTable::namesAfter(
    const std::optional<String16>& after, size_t budgetBytes, bool* more,
    const std::function<bool(const String16&)>& shown) const {
  std::vector<const String16*> page;
  // upper_bound starts strictly after `after` whether or not that name is still registered, so a
  // listing can go on from a name removed meanwhile.
  auto entry = after ? names_.upper_bound(*after) : names_.begin();
  size_t used = 0;
  for (; entry != names_.end(); ++entry) {
    if (!shown(entry->first)) continue;
    used += Parcel::string16Bytes(entry->first);
    // The first name is taken even when it alone exceeds the budget, so every page advances.
    // Example: names of 12 bytes with budget 23: 12 fits, 24 breaks, one name per page.
    if (used > budgetBytes && !page.empty()) break;
    page.push_back(&entry->first);
  }
  *more = entry != names_.end();
  return page;
}

}  // namespace tulkan
