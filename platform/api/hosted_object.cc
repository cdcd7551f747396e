#include "platform/api/hosted_object.h"

#include <fcntl.h>

#include <vector>

#include "platform/api/status.h"
#include "platform/internal/host_server.h"

namespace tulkan {

int32_t HostedObject::handleTransaction(const Credentials& caller, uint32_t code, Parcel& data,
                                        Parcel& reply, uint32_t flags) {
  if (code == INTERFACE_QUERY_CODE) return onInterfaceQuery(data, reply, flags);
  return onRequest(caller, code, data, reply, flags);
}

int32_t HostedObject::sendTransaction(uint32_t code, const Parcel& data, Parcel& reply,
                                      uint32_t flags) {
  // The callee owns what it receives, as from another process: duplicates of the descriptors.
  // A descriptor that cannot be duplicated reads as missing.
  std::vector<UniqueFd> copies;
  for (const UniqueFd& descriptor : data.descriptors()) {
    copies.emplace_back(descriptor.valid() ? ::fcntl(descriptor.get(), F_DUPFD_CLOEXEC, 0) : -1);
  }
  Parcel received(data.bytes(), std::move(copies));
  reply = Parcel();
  // A call from this process waits for its answer: it cannot be kept, not even within a request
  // of the host's being served.
  const bool keepable = keepable_;
  keepable_ = false;
  const int32_t status = handleTransaction(ownCredentials(), code, received, reply, flags);
  keepable_ = keepable;
  if ((flags & kOneWay) != 0) {
    reply = Parcel();
    return kOk;
  }
  reply.setTransactionStatus(status);
  return status;
}

bool HostedObject::localHandle(uint32_t* handle) const {
  if (host_ == nullptr) return false;
  *handle = host_->handleOf(*this);
  return true;
}

PendingReply HostedObject::keepRequest() {
  if (!keepable_ || host_ == nullptr) return PendingReply();
  keepable_ = false;
  return host_->keepCurrent();
}

ServiceHost* HostedObject::host() const { return host_; }

int32_t HostedObject::onInterfaceQuery(Parcel& /*data*/, Parcel& reply, uint32_t /*flags*/) {
  reply.writeString16(interfaceName_);
  return kOk;
}

}  // namespace tulkan
