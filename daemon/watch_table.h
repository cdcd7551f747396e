#pragma once

// The daemon's watches of the service table: which clients are told of registrations and
// removals, and what each has been told so far.
//
// A watcher is sent the names registered when its watch began, a page at a time as it reads, then
// kCurrentNamesSent, then each change once. Changes are logged once for every watcher and handed
// to each a slice at a time between other work, only while its queue has room and its user's
// share may take more, so that a big change never keeps the others waiting. A watcher that leaves
// more than kMaxUnreadEvents bytes of events unread is dropped: it is sent kWatchDropped and
// closes once it has read what was sent. A watcher is never told of a name the policy hides from
// it, as the policy stands when the event is given. Frames go out through ClientQueues; the table
// holds no socket.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "daemon/client_queues.h"
#include "daemon/policy.h"
#include "daemon/service_table.h"
#include "platform/api/parcel.h"
#include "platform/api/string16.h"
#include "platform/internal/protocol.h"

namespace tulkan {

class WatchTable {
 public:
  /// Event bytes a watcher may leave unread (given it but queued, or not given it yet) before it
  /// is dropped: some 10,000 changes at once, a host of 5,000 names coming and going.
  static constexpr size_t kMaxUnreadEvents = 1024 * 1024;
  /// A watcher is given events while it has less than this queued.
  static constexpr size_t kWatcherRoom = 64 * 1024;
  /// Events (or current names) given to one watcher in one turn, and to all in one wake.
  static constexpr size_t kEventsPerWatcherTurn = 256;
  static constexpr size_t kEventsPerWake = 4096;
  /// Watchers given events in one wake: each is one write, so that a burst of registrations is
  /// answered first and reaches each watcher in a few writes, not one per event.
  static constexpr size_t kWatchersPerWake = 16;
  /// The data bytes of current names sent at a time.
  static constexpr size_t kCurrentNamesPage = 16 * 1024;

  /// The service table and the policy belong to the caller and must outlive the watch table.
  WatchTable(const ServiceTable& services, const Policy& policy);

  /// Starts a watch by the client, of `only` alone when set, for the user uid in groups (see
  /// Identity); a client that watches keeps the watch it has.
  void add(uint32_t clientId, std::optional<String16> only, uid_t uid, std::vector<gid_t> groups);
  /// Logs that a name came or went, for every watcher.
  void notify(RegistryEvent event, const String16& name);
  /// The client read what was queued to it: a watcher may be given more, and a dropped one that
  /// has taken everything closes.
  void noteRead(uint32_t clientId, ClientQueues& clients);
  /// Forgets the client's watch, when it closes.
  void remove(uint32_t clientId);
  /// Whether watchers may be given something now: the loop should not wait then.
  bool hasWork() const { return !scheduled_.empty(); }
  /// Gives watchers what they are owed, a slice a turn, until kWatchersPerWake turns or
  /// kEventsPerWake events are done; then drops the watchers too far behind and forgets the
  /// events every watcher has been given.
  void deliver(ClientQueues& clients);

 private:
  struct Watch {
    std::optional<String16> only;  // the one name watched; every name when absent
    uid_t uid = 0;                 // who watches, as the policy judges it
    std::vector<gid_t> groups;
    // The names registered when the watch began are sent a page at a time, as the watcher reads,
    // in order: the last one sent so far, and whether all are.
    std::optional<String16> sentUpTo;
    bool sentCurrent = false;
    // The first logged event not yet given to it. Current names are sent only while it has been
    // given every event, so that each event is judged against the names it had when it came.
    uint64_t next = 0;
    bool scheduled = false;  // in scheduled_: it has events or current names it may take now
    bool dropped = false;    // it did not read its events: it gets no more, and closes
  };

  // A change of the service table, kept until every watcher has been given it.
  struct LoggedEvent {
    RegistryEvent event;
    String16 name;
    Parcel data;         // the event frame's data
    uint64_t bytesFrom;  // the log's bytes before this event, since the daemon started
  };

  // Gives one watcher at most `most` events or current names; returns how many it was given.
  size_t deliverTo(uint32_t id, Watch& watch, ClientQueues& clients, size_t most);
  // Whether the policy lets the watcher see the name.
  bool shows(const Watch& watch, const String16& name) const;
  // Whether a watcher should be told of the event (see Watch::next).
  bool tells(const Watch& watch, const LoggedEvent& event) const;
  // Whether a watcher has events or current names still to be given.
  bool owed(const Watch& watch) const;
  void schedule(uint32_t id);
  // Drops watchers too far behind, and forgets the events every watcher has been given.
  void trimLog(ClientQueues& clients);
  // Tells a watcher it gets no more events; it closes once it has read what was sent.
  void drop(uint32_t id, Watch& watch, ClientQueues& clients);

  const ServiceTable& services_;
  const Policy& policy_;
  std::unordered_map<uint32_t, Watch> watches_;  // dropped ones too, until they close
  std::unordered_set<uint32_t> watchers_;        // the clients that watch, not dropped
  std::deque<uint32_t> scheduled_;               // watchers that may be given something now
  std::unordered_set<uint32_t> caughtUp_;        // watchers given all they are owed
  std::deque<LoggedEvent> log_;
  uint64_t logStart_ = 0;  // the number of the first event in log_
  uint64_t logBytes_ = 0;  // the bytes of every event logged since the daemon started
  bool logChanged_ = false;
};

}  // namespace tulkan
