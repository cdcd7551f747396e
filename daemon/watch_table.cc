/*
 * Logs each registry change once and hands it to every watcher through ClientQueues, as slices
 * spread over calls to deliver(). notify() appends to log_ and reschedules caught-up watchers.
 * deliver() serves scheduled_ in turn with deliverTo(), which gives logged events first and pages
 * current names only after them. trimLog() then drops watchers too far behind and pops events that
 * no remaining watcher still needs. noteRead() puts a reading watcher back in scheduled_, or
 * closes a dropped one.
 */
#include "daemon/watch_table.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace tulkan {

WatchTable::WatchTable(const ServiceTable& services, const Policy& policy)
    : services_(services), policy_(policy) {}

void WatchTable::add(uint32_t clientId, std::optional<String16> only, uid_t uid,
                     std::vector<gid_t> groups) {
  const auto [entry, added] = watches_.try_emplace(clientId);
  if (!added) return;
  entry->second.only = std::move(only);
  entry->second.uid = uid;
  entry->second.groups = std::move(groups);
  // Events already logged predate the watch and are covered by the current names, so the watcher
  // starts at the log's end.
  entry->second.next = logStart_ + log_.size();
  watchers_.insert(clientId);
  schedule(clientId);
}

void WatchTable::notify(RegistryEvent event, const String16& name) {
  // With no watcher nothing would ever give or trim the event, so none is logged.
  if (watchers_.empty()) return;
  // bytesFrom is taken before logBytes_ grows, so logBytes_ minus an event's bytesFrom counts that
  // event and every later one.
  LoggedEvent logged{event, name, Parcel(), logBytes_};
  logged.data.writeString16(name);
  logBytes_ += kFrameHeaderBytes + logged.data.dataSize();
  log_.push_back(std::move(logged));
  logChanged_ = true;
  for (const uint32_t id : caughtUp_) schedule(id);
  caughtUp_.clear();
}

void WatchTable::noteRead(uint32_t clientId, ClientQueues& clients) {
  const auto found = watches_.find(clientId);
  if (found == watches_.end()) return;
  // A dropped watcher goes once it has taken what was sent; one that read may be given more.
  if (found->second.dropped) {
    if (clients.queuedBytes(clientId) == 0) clients.close(clientId);
  } else {
    schedule(clientId);
  }
}

void WatchTable::remove(uint32_t clientId) {
  watches_.erase(clientId);
  // A watcher that comes and goes while nothing changes leaves nothing behind.
  caughtUp_.erase(clientId);
  // Marking the log changed lets the next trimLog() pop events kept only for this watcher.
  if (watchers_.erase(clientId) > 0) logChanged_ = true;
}

void WatchTable::deliver(ClientQueues& clients) {
  size_t left = kEventsPerWake;
  for (size_t served = 0; served < kWatchersPerWake && left > 0 && !scheduled_.empty(); ++served) {
    const uint32_t id = scheduled_.front();
    scheduled_.pop_front();
    // A watcher that closed meanwhile is passed over.
    const auto found = watches_.find(id);
    if (found == watches_.end()) continue;
    Watch& watch = found->second;
    watch.scheduled = false;
    if (watch.dropped) continue;
    const size_t given = deliverTo(id, watch, clients, std::min(left, kEventsPerWatcherTurn));
    // A turn that gave nothing still costs one from the budget, so the loop always ends even when
    // every watcher is blocked.
    left -= std::min(left, std::max<size_t>(given, 1));
    if (!owed(watch)) {
      caughtUp_.insert(id);
    } else if (!clients.shareMayTake(id)) {
      clients.waitForShare(id);
    } else if (clients.queuedBytes(id) < kWatcherRoom) {
      schedule(id);
    }
    // Otherwise it is given more once it has read: noteRead() schedules it then.
  }
  if (logChanged_) trimLog(clients);
}

size_t WatchTable::deliverTo(uint32_t id, Watch& watch, ClientQueues& clients, size_t most) {
  size_t given = 0;
  const uint64_t logEnd = logStart_ + log_.size();
  // Events are given only while the queue has room and the share may take more; the caller decides
  // what waits on which.
  while (given < most && clients.queuedBytes(id) < kWatcherRoom && clients.shareMayTake(id)) {
    if (watch.next < logEnd) {
      const LoggedEvent& event = log_[watch.next - logStart_];
      ++watch.next;
      ++given;
      // Every event passed counts, told or not, so a run of hidden events still uses up the turn.
      logChanged_ = true;
      if (!tells(watch, event)) continue;
      clients.push(id, makeFrameHeader(kEvent, event.event, 0, event.data.dataSize()),
                   event.data.data());
    } else if (!watch.sentCurrent) {
      std::vector<const String16*> names;
      if (watch.only) {
        if (services_.find(*watch.only) != nullptr && shows(watch, *watch.only)) {
          names.push_back(&*watch.only);
        }
        watch.sentCurrent = true;
      } else {
        bool more = false;
        names = services_.namesAfter(watch.sentUpTo, kCurrentNamesPage, &more,
                                     [&](const String16& name) { return shows(watch, name); });
        if (!names.empty()) watch.sentUpTo = *names.back();
        watch.sentCurrent = !more;
      }
      for (const String16* name : names) {
        Parcel data;
        data.writeString16(*name);
        clients.push(id, makeFrameHeader(kEvent, kNameAdded, 0, data.dataSize()), data.data());
      }
      if (watch.sentCurrent) {
        clients.push(id, makeFrameHeader(kEvent, kCurrentNamesSent, 0, 0), nullptr);
      }
      // The extra one counts the page itself, so an empty page with nothing visible still ends the
      // loop.
      given += names.size() + 1;
    } else {
      break;
    }
  }
  // A failed flush closes the client; remove() is then expected to forget the watch.
  if (given > 0 && !clients.flush(id)) clients.close(id);
  return given;
}

bool WatchTable::shows(const Watch& watch, const String16& name) const {
  return policy_.mayFind(Identity{watch.uid, watch.groups}, name);
}

bool WatchTable::tells(const Watch& watch, const LoggedEvent& event) const {
  if (watch.only && *watch.only != event.name) return false;
  if (!shows(watch, event.name)) return false;
  // Names beyond the last current name sent are yet to be sent as they then stand.
  return watch.sentCurrent || (watch.sentUpTo && !(*watch.sentUpTo < event.name));
}

bool WatchTable::owed(const Watch& watch) const {
  return !watch.dropped && (watch.next < logStart_ + log_.size() || !watch.sentCurrent);
}

void WatchTable::schedule(uint32_t id) {
  // A watcher that closed meanwhile finds nothing.
  const auto found = watches_.find(id);
  if (found == watches_.end()) return;
  Watch& watch = found->second;
  if (watch.scheduled || !owed(watch)) return;
  watch.scheduled = true;
  scheduled_.push_back(id);
}

void WatchTable::trimLog(ClientQueues& clients) {
  logChanged_ = false;
  uint64_t oldest = logStart_ + log_.size();
  std::vector<uint32_t> dropped;
  for (const uint32_t id : watchers_) {
    const Watch& watch = watches_.at(id);
    // A watcher with nothing left in the log neither holds events back nor counts as behind.
    if (watch.next >= logStart_ + log_.size()) continue;
    // Events are given whether or not the watcher reads, so this is what bounds them.
    const size_t behind = logBytes_ - log_[watch.next - logStart_].bytesFrom;
    if (behind + clients.queuedBytes(id) > kMaxUnreadEvents) {
      dropped.push_back(id);
    } else {
      oldest = std::min(oldest, watch.next);
    }
  }
  // drop() erases from watchers_, so it cannot run inside the loop above.
  for (const uint32_t id : dropped) drop(id, watches_.at(id), clients);
  // Events before the oldest next of the kept watchers have been given to all of them.
  while (logStart_ < oldest) {
    log_.pop_front();
    ++logStart_;
  }
}

void WatchTable::drop(uint32_t id, Watch& watch, ClientQueues& clients) {
  watch.dropped = true;
  watchers_.erase(id);
  // One that has already taken everything is done with now: nothing more would wake it.
  if (!clients.send(id, makeFrameHeader(kEvent, kWatchDropped, 0, 0), nullptr, UniqueFd()) ||
      clients.queuedBytes(id) == 0) {
    clients.close(id);
  }
}

}  // namespace tulkan
