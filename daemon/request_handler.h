#pragma once

// Answers the service manager's requests (see platform/internal/protocol.h) against the service
// table and the watch table, and decides every answer: registering (and the event it makes for
// watchers), finding, listing, watching, and connecting a client to a host, each as the policy
// allows. A name the requester may not find does not exist for it: finding it answers
// kNameNotFound, listings leave it out, and a host none of whose names it may find cannot be
// connected to. Refused registrations and finds are reported to the denial log. Touches no sockets:
// the server reads a request and calls handle(), which sends what it decides through
// ClientQueues; when a client closes, the server calls clientClosed().

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "daemon/client_queues.h"
#include "daemon/denial_log.h"
#include "daemon/policy.h"
#include "daemon/service_table.h"
#include "daemon/watch_table.h"
#include "platform/api/credentials.h"
#include "platform/api/parcel.h"

namespace tulkan {

/// Who sent a request: the client's id in the server, the kernel's word on who it is, and its
/// user's groups (see groupsOfUser; read only while the policy names a group).
struct Requester {
  uint32_t clientId;
  Credentials credentials;
  std::span<const gid_t> groups = {};

  Identity identity() const { return Identity{credentials.uid, groups}; }
};

class RequestHandler {
 public:
  /// Descriptors queued to one client at most: a host with this many not yet taken gets no new
  /// clients until it catches up.
  static constexpr size_t kMaxQueuedDescriptors = 8;
  /// Bytes a host may leave unread (about 80 connection frames) and still get new clients: a
  /// stopped host cannot pile up sockets.
  static constexpr size_t kMaxUnreadByHost = 64 * 1024;

  /// The tables, the policy (which the caller may change between requests) and the log belong to
  /// the caller and must outlive the handler.
  RequestHandler(ServiceTable& services, WatchTable& watches, const Policy& policy,
                 DenialLog& denials);

  /// Answers one request and sends the reply to the requester through clients, with a socket to
  /// the host when it asked to be connected. Returns false when the reply could not be written:
  /// the requester is then done with.
  bool handle(const Requester& requester, uint32_t code, Parcel& data, ClientQueues& clients);
  /// Whether requesters' groups must be known: the policy names a group.
  bool needsGroups() const { return policy_.namesGroups(); }
  /// The one clean-up of a client that closed: its watch and its names go, and watchers are told
  /// of each name.
  void clientClosed(uint32_t clientId);

 private:
  bool registerService(const Requester& requester, Parcel& data, ClientQueues& clients);
  bool findService(const Requester& requester, Parcel& data, ClientQueues& clients);
  bool listNames(const Requester& requester, Parcel& data, ClientQueues& clients);
  bool connectToHost(const Requester& requester, Parcel& data, ClientQueues& clients);
  bool watchNames(const Requester& requester, Parcel& data, ClientQueues& clients);
  // Decides the status of a connection to hostId, and when it is kOk sends the host its end of a
  // new socket pair and sets *clientEnd to the other.
  int32_t connect(const Requester& requester, uint32_t hostId, ClientQueues& clients,
                  UniqueFd* clientEnd);

  // The handles of the host's names the requester may find, or nullopt when it may find them all.
  std::optional<std::vector<uint32_t>> visibleHandles(const Requester& requester,
                                                      uint32_t hostId) const;

  ServiceTable& services_;
  WatchTable& watches_;
  const Policy& policy_;
  DenialLog& denials_;
};

}  // namespace tulkan
