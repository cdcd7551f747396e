#pragma once

// The daemon's event loop: accepts clients (whoever connects to the daemon: tools and hosting
// processes alike), reads their request frames and moves bytes, all in one thread without ever
// blocking on a client. What is answered and what watchers are told is decided by the request
// handler and the watch table, which see the clients only through ClientQueues: the server
// accepts, polls, reads and writes, makes socket pairs and closes clients, and nothing more.
//
// No client can stop it serving others. Clients are bounded per user and in total (extra
// connections are closed at once); each one is a Peer with bounded buffers, served in turns by
// user and within its user's share of the daemon's buffers (PeerGroup); a client that sends a
// malformed or oversized frame is closed; one that stops reading its replies is not read from
// until it catches up. Watchers are given their events between other work (see WatchTable). At
// the descriptor limit, a few spare descriptors let root and the daemon's own user in and let
// others' connections be closed at once; with none left the daemon stops accepting until a
// descriptor frees, and keeps serving the clients it has. When a client goes, the request
// handler removes every name it registered and tells the watchers. SIGHUP is taken in the loop
// too, before the requests of the same wake, and handed to whoever reloads the policy.

#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "daemon/client_queues.h"
#include "daemon/request_handler.h"
#include "daemon/watch_table.h"
#include "platform/api/credentials.h"
#include "platform/api/deadline.h"
#include "platform/api/status.h"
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

class Server : private ClientQueues {
 public:
  /// Serves on listener, which it owns. The handler and the watch table belong to the caller and
  /// must outlive the server (main owns them, and the service table they work on). onHangup, when
  /// set, is called in the loop at each SIGHUP, before any request that came after it.
  Server(UniqueFd listener, RequestHandler& handler, WatchTable& watches,
         const ServerLimits& limits, std::function<void()> onHangup = nullptr);

  /// Blocks SIGTERM, SIGINT and SIGHUP, which from now on end run() or call onHangup instead of
  /// acting on the process.
  Status start();
  /// Serves until SIGTERM or SIGINT arrives, and succeeds then. Fails, naming what failed, when
  /// the loop itself cannot go on: its poll set or signals cannot be made or watched.
  Status run();

 private:
  Status makeEventLoop();
  // Takes the signals that came, calling onHangup_ for SIGHUP. Returns true when one asks to stop.
  bool takeSignals();
  void acceptClients();
  // Opens spare descriptors up to kSpareDescriptors, as far as the limit allows.
  void refillSpares();
  // Serves the clients with work in turns; those done with, or overdue, are to close.
  void serveClients();
  // Hands one frame of a client to the request handler. Returns false when the client must close.
  bool answer(uint32_t id, Frame& frame);
  // The one clean-up of a client: its socket goes, then its watch and names.
  void closeNow(uint32_t id);
  void closeFinished();
  // Stops watching the listener until a client closes or kAcceptRetry has passed.
  void pauseAccepting();
  void resumeAccepting();
  // Watches the listener for clients or stops; a failure ends the loop (see loopFailure_).
  void watchListener(bool readable);

  // The clients' queues, as the request handler and the watch table see them.
  bool isOpen(uint32_t clientId) const override;
  size_t queuedBytes(uint32_t clientId) const override;
  size_t unreadBytes(uint32_t clientId) const override;
  size_t queuedDescriptors(uint32_t clientId) const override;
  bool shareMayTake(uint32_t clientId) const override;
  void push(uint32_t clientId, const FrameHeader& header, const uint8_t* data) override;
  bool flush(uint32_t clientId) override;
  bool send(uint32_t clientId, const FrameHeader& header, const uint8_t* data,
            UniqueFd descriptor) override;
  // At the descriptor limit two spares make room for the pair.
  bool makeSocketPair(UniqueFd* first, UniqueFd* second) override;
  void waitForShare(uint32_t clientId) override;
  void close(uint32_t clientId) override;

  // What the server knows of a client besides its socket, which peers_ keeps under the same id.
  struct Client {
    Credentials credentials;    // the kernel's word on who it is
    std::vector<gid_t> groups;  // its user's, when the policy needs them
  };

  UniqueFd listener_;
  UniqueFd signals_;
  std::function<void()> onHangup_;
  Poller poller_;
  RequestHandler& handler_;
  WatchTable& watches_;
  // At the descriptor limit only root and the daemon's own user are let in, on a spare descriptor.
  ClientCount counts_;
  std::vector<UniqueFd> spares_;
  // The clients' sockets, served in turns; declared after the poller they are watched by, so
  // that they are closed before it.
  PeerGroup peers_;
  std::unordered_map<uint32_t, Client> clients_;
  std::vector<uint32_t> closing_;  // clients to close once the current event is handled
  uint32_t nextId_ = 1;
  bool accepting_ = true;
  Deadline retryAccept_ = Deadline::never();
  // Why the loop cannot go on (the poll set could not be changed): run() ends with it.
  Status loopFailure_;
};

}  // namespace tulkan
