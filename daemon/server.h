#pragma once

// The daemon's event loop: accepts connections, reads request frames, has the request handler
// answer them, and writes the replies, all in one thread without ever blocking on a peer.
//
// No client can stop it serving others. Connections are bounded per user and in total (extra ones
// are closed at once); each one is a Peer with bounded buffers; a connection that sends a
// malformed or oversized frame is closed; one that stops reading its replies is not read from
// until it catches up. At the descriptor limit, a few spare descriptors let root and the daemon's
// own user in and let others' connections be closed at once; with none left the daemon stops
// accepting until a descriptor frees, and keeps serving the connections it has. When a connection
// ends, every name it registered goes with it.

#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "daemon/registry.h"
#include "daemon/request_handler.h"
#include "platform/credentials.h"
#include "platform/deadline.h"
#include "platform/peer.h"
#include "platform/poller.h"
#include "platform/unique_fd.h"

namespace tulkan {

struct ServerLimits {
  /// Connections at once from all users.
  size_t maxConnections = 2048;
  /// Connections at once from one user: a busy user's scripts fit, and no one user can take
  /// every connection.
  size_t maxConnectionsPerUser = 256;
};

/// The most connections a daemon allowed `descriptors` open files can serve: each takes its socket
/// and, while a socket to a host is on its way, one more; a few are kept for the daemon itself
/// and for the descriptors queued to hosts.
size_t connectionsWithin(rlim_t descriptors);

class Server {
 public:
  Server(UniqueFd listener, Registry& registry, RequestHandler& handler,
         const ServerLimits& limits);

  /// Blocks SIGTERM and SIGINT, which from now on end run() instead of the process. Returns false
  /// when that fails.
  bool start();
  /// Serves until SIGTERM or SIGINT arrives. Returns 0 then, 1 when the loop itself fails.
  int run();

 private:
  // A connection that asked to be told of registrations and removals.
  struct Watch {
    std::optional<String16> only;  // the one name watched; every name when absent
    // The names registered when the watch began are sent a page at a time, as the watcher reads,
    // in order: the last one sent so far, and whether all are.
    std::optional<String16> sentUpTo;
    bool sentCurrent = false;
    bool dropped = false;  // it did not read its events: it gets no more, and closes
  };

  struct Connection {
    Credentials peer;
    std::unique_ptr<Peer> link;
    std::unique_ptr<Watch> watch;
  };

  bool makeEventLoop();
  void acceptConnections();
  // Whether a connection from this user fits in the limits; at the descriptor limit only root and
  // the daemon's own user are let in, on a spare descriptor.
  bool admits(uid_t uid, bool atDescriptorLimit) const;
  // Opens spare descriptors up to kSpareDescriptors, as far as the limit allows.
  void refillSpares();
  void serve(uint32_t id, const Poller::Event& event);
  // Answers one frame of a connection. Returns false when the connection must close.
  bool answer(uint32_t id, Connection& connection, Frame& frame);
  // Makes a socket pair, announces one end to the host and returns the other; or sets *status.
  UniqueFd connectToHost(Connection& requester, uint32_t hostId, int32_t* status);
  // Serves every connection once: after the budget freed, requests that waited may be answered.
  void serveAll();
  // Sends a watcher the names registered when it began, as far as its queue has room.
  void sendCurrentNames(uint32_t id, Connection& connection);
  // Tells every watcher that a name came or went. A watcher whose events would show the name
  // anyway (its current names have not reached it yet) is not told twice.
  void notifyWatchers(RegistryEvent event, const String16& name);
  void sendEvent(uint32_t id, Connection& connection, RegistryEvent event, const String16* name);
  // The one clean-up of a connection: its names go, then its socket.
  void close(uint32_t id);
  void closeFinished();
  // Stops watching the listener until a connection closes or kAcceptRetry has passed.
  void pauseAccepting();
  void resumeAccepting();

  UniqueFd listener_;
  UniqueFd signals_;
  Poller poller_;
  Registry& registry_;
  RequestHandler& handler_;
  ServerLimits limits_;
  uid_t ownUid_;
  BufferBudget budget_;
  std::vector<UniqueFd> spares_;
  std::unordered_map<uint32_t, Connection> connections_;
  std::unordered_map<uid_t, size_t> connectionsPerUser_;
  std::unordered_set<uint32_t> watchers_;  // the connections that watch the registry
  std::vector<uint32_t> closing_;          // connections to close once the current event is handled
  uint32_t nextId_ = 1;
  bool accepting_ = true;
  Deadline retryAccept_ = Deadline::never();
  bool loopFailed_ = false;  // the poll set could not be changed: run() ends with 1
};

}  // namespace tulkan
