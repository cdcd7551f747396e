#pragma once

// Answers the service manager's requests (see platform/protocol.h) against the registry. Touches
// no sockets: the server reads the request, calls handle() and sends what it returns.

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "daemon/service_table.h"
#include "platform/api/parcel.h"

namespace tulkan {

/// Who sent a request: the client's id in the server and its user.
struct Requester {
  uint32_t clientId;
  uid_t uid;
};

struct Response {
  int32_t status = 0;
  Parcel reply;
  /// When not 0: the server connects the client to this host and sends the socket with the reply.
  uint32_t connectToHost = 0;
  /// The name a request registered: the server tells the watchers.
  std::optional<String16> registered;
  /// Set when the client asked to watch the registry: the server sends it events from now on, of
  /// watchName alone when that is set.
  bool watch = false;
  std::optional<String16> watchName;
};

class RequestHandler {
 public:
  /// ownerUid: the daemon's own user, who may register names besides root. The registry belongs
  /// to the caller and must outlive the handler.
  RequestHandler(ServiceTable& registry, uid_t ownerUid);

  Response handle(const Requester& requester, uint32_t code, Parcel& data);

 private:
  Response registerService(const Requester& requester, Parcel& data);
  Response findService(Parcel& data);
  Response listNames(Parcel& data);
  Response connectToHost(Parcel& data);
  Response watchNames(Parcel& data);

  ServiceTable& registry_;
  uid_t ownerUid_;
};

}  // namespace tulkan
