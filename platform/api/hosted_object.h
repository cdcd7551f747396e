#pragma once

// An object that this process hosts for others: it has an interface name and handles the
// transactions sent to it. Register it with a ServiceHost to make it reachable by name.

#include <cstdint>

#include "platform/api/credentials.h"
#include "platform/api/export.h"
#include "platform/api/ibinder.h"
#include "platform/api/pending_reply.h"
#include "platform/api/string16.h"

namespace tulkan {

class HostServer;
class ServiceHost;

class TULKAN_PLATFORM_EXPORT HostedObject : public IBinder {
 public:
  explicit HostedObject(String16 interfaceName) : interfaceName_(std::move(interfaceName)) {}

  const String16& interfaceName() const { return interfaceName_; }

  /// Handles one transaction from caller: the interface query goes to onInterfaceQuery, every
  /// other code to onRequest. data is read from its current position. Returns the handler's
  /// status.
  int32_t handleTransaction(const Credentials& caller, uint32_t code, Parcel& data, Parcel& reply,
                            uint32_t flags);

  /// A call from within this process, whose credentials it carries: the same as a transaction
  /// from another.
  int32_t sendTransaction(uint32_t code, const Parcel& data, Parcel& reply,
                          uint32_t flags) override;
  /// The handle the host that holds the object gave it; false while no host holds it.
  bool localHandle(uint32_t* handle) const override;

 protected:
  ~HostedObject() override = default;

  /// Handles every transaction but the interface query. The reply is empty on entry.
  ///
  /// caller is who sent this very transaction: the user, group and process that the kernel
  /// reported to the service manager when the caller connected to it (see credentials.h). Each
  /// transaction brings its own, so that a service cannot mistake one caller for another; a
  /// service decides from it what the caller may do. The statuses of isDeliveryFailure() are
  /// the platform's own and must not be answered with.
  virtual int32_t onRequest(const Credentials& caller, uint32_t code, Parcel& data, Parcel& reply,
                            uint32_t flags) = 0;
  /// Answers the interface query: by default the interface name and status 0.
  virtual int32_t onInterfaceQuery(Parcel& data, Parcel& reply, uint32_t flags);

  /// Called in onRequest, keeps the request to answer it later through the handle: what
  /// onRequest then returns and writes to its reply is not sent. Empty when the request cannot
  /// be held: it came from this process, it was kept already, or the host holds as many requests
  /// of the client or in all as HostLimits allows; the host then answers it with kBusy, whatever
  /// onRequest returns.
  PendingReply keepRequest();
  /// The host that serves the object, whose loop runs its timers; null while none holds it.
  ServiceHost* host() const;

 private:
  // A host takes the object when it first registers it and lets it go when it ends; the handle is
  // the host's to give.
  friend class HostServer;

  String16 interfaceName_;
  HostServer* host_ = nullptr;
  // Whether onRequest runs now for a request of the host's that may be kept.
  bool keepable_ = false;
};

}  // namespace tulkan
