#pragma once

// The daemon's event loop: accepts clients (whoever connects to the daemon: tools and hosting
// processes alike), reads their request frames, has the request handler answer them, and writes
// the replies, all in one thread without ever blocking on a client.
//
// No client can stop it serving others. Clients are bounded per user and in total (extra
// connections are closed at once); each one is a Peer with bounded buffers, served in turns by
// user and within its user's share of the daemon's buffers (PeerGroup); a client that sends a
// malformed or oversized frame is closed; one that stops reading its replies is not read from
// until it catches up. Events for watchers are logged once and handed to each watcher a slice at
// a time between other work, as it reads, so that a big change never keeps the others waiting.
// At the descriptor limit, a few spare descriptors let root and the daemon's own user in and let
// others' connections be closed at once; with none left the daemon stops accepting until a
// descriptor frees, and keeps serving the clients it has. When a client goes, every name it
// registered goes with it.

#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "daemon/service_table.h"
#include "daemon/request_handler.h"
#include "platform/api/credentials.h"
#include "platform/api/deadline.h"
#include "platform/api/parcel.h"
#include "platform/api/status.h"
#include "platform/api/string16.h"
#include "platform/api/unique_fd.h"
#include "platform/internal/client_count.h"
#include "platform/internal/peer_group.h"
#include "platform/internal/poller.h"
#include "platform/internal/protocol.h"
#include "platform/internal/transport.h"

namespace tulkan {

/// How many clients the daemon serves at once; --max-connections and --max-connections-per-user.
struct ServerLimits {
  /// Clients at once from all users.
  size_t maxConnections = 2048;
  /// Clients at once from one user: a busy user's scripts fit, and no one user can take every
  /// connection.
  size_t maxConnectionsPerUser = 256;
};

/// The most clients a daemon allowed `descriptors` open files can serve: each takes its socket
/// and, while a socket to a host is on its way, one more; a few are kept for the daemon itself
/// and for the descriptors queued to hosts.
size_t connectionsWithin(rlim_t descriptors);

class Server {
 public:
  /// Serves on listener, which it owns. The registry and the handler belong to the caller and must
  /// outlive the server (main owns all three).
  Server(UniqueFd listener, ServiceTable& registry, RequestHandler& handler,
         const ServerLimits& limits);

  /// Blocks SIGTERM and SIGINT, which from now on end run() instead of the process.
  Status start();
  /// Serves until SIGTERM or SIGINT arrives, and succeeds then. Fails, naming what failed, when
  /// the loop itself cannot go on: its poll set or stop signals cannot be made or watched.
  Status run();

 private:
  // A client that asked to be told of registrations and removals.
  struct Watch {
    std::optional<String16> only;  // the one name watched; every name when absent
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

  // Whoever connected to the daemon: a tool or a hosting process. Its socket is in peers_.
  struct Client {
    // The kernel's word on who connected.
    Credentials credentials;
    std::unique_ptr<Watch> watch;
  };

  // A change of the registry, kept until every watcher has been given it.
  struct LoggedEvent {
    RegistryEvent event;
    String16 name;
    Parcel data;         // the event frame's data
    uint64_t bytesFrom;  // the log's bytes before this event, since the daemon started
  };

  Status makeEventLoop();
  void acceptClients();
  // Opens spare descriptors up to kSpareDescriptors, as far as the limit allows.
  void refillSpares();
  // Serves the clients with work in turns; those done with, or overdue, are to close.
  void serveClients();
  // Answers one frame of a client. Returns false when the client must close.
  bool answer(uint32_t id, Frame& frame);
  // Makes a socket pair, announces one end to the host and returns the other; or sets *status,
  // the answer the requester gets.
  UniqueFd connectToHost(uint32_t requesterId, const Credentials& requester, uint32_t hostId,
                         int32_t* status);
  // Logs that a name came or went, for every watcher.
  void notifyWatchers(RegistryEvent event, const String16& name);
  // Gives watchers what they are owed, a slice at a time, until kEventsPerWake are given.
  void deliverEvents();
  // Gives one watcher at most `most` events or current names; returns how many it was given.
  size_t deliverTo(uint32_t id, Watch& watch, Peer& peer, size_t most);
  // Whether a watcher should be told of the event (see Watch::next).
  static bool tells(const Watch& watch, const LoggedEvent& event);
  // Whether a watcher has events or current names still to be given.
  bool owed(const Watch& watch) const;
  void schedule(uint32_t id);
  // Drops watchers too far behind, and forgets the events every watcher has been given.
  void trimLog();
  // Tells a watcher it gets no more events; it closes once it has read what was sent.
  void drop(uint32_t id, Watch& watch, Peer& peer);
  // The one clean-up of a client: its names go, then its socket.
  void close(uint32_t id);
  void closeFinished();
  // Stops watching the listener until a client closes or kAcceptRetry has passed.
  void pauseAccepting();
  void resumeAccepting();
  // Watches the listener for clients or stops; a failure ends the loop (see loopFailure_).
  void watchListener(bool readable);

  UniqueFd listener_;
  UniqueFd signals_;
  Poller poller_;
  ServiceTable& registry_;
  RequestHandler& handler_;
  // At the descriptor limit only root and the daemon's own user are let in, on a spare descriptor.
  ClientCount counts_;
  std::vector<UniqueFd> spares_;
  // The clients' sockets, served in turns; declared after the poller they are watched by.
  PeerGroup peers_;
  std::unordered_map<uint32_t, Client> clients_;
  std::unordered_set<uint32_t> watchers_;  // the clients that watch the registry, not dropped
  std::deque<uint32_t> scheduled_;         // watchers that may be given something now
  std::unordered_set<uint32_t> caughtUp_;  // watchers given all they are owed
  std::deque<LoggedEvent> log_;
  uint64_t logStart_ = 0;  // the number of the first event in log_
  uint64_t logBytes_ = 0;  // the bytes of every event logged since the daemon started
  bool logChanged_ = false;
  std::vector<uint32_t> closing_;  // clients to close once the current event is handled
  uint32_t nextId_ = 1;
  bool accepting_ = true;
  Deadline retryAccept_ = Deadline::never();
  // Why the loop cannot go on (the poll set could not be changed): run() ends with it.
  Status loopFailure_;
};

}  // namespace tulkan
