/*
 * Client side of the service manager: the manager's socket path comes from an environment variable
 * or a default, and a ManagerConnection sends every request over its channel to handle 0.
 * findService() turns a reply of host id and handle into a RemoteService, which on its first
 * transaction asks the manager to connect to that host and then transacts with the host directly.
 * Host connections are cached per host id and replaced once their channel is broken.
 */
#include "platform/manager_connection.h"

#include <cstdlib>

#include "platform/protocol.h"
#include "platform/status.h"

namespace tulkan {
namespace {

constexpr char kManagerPathVariable[] = "TULKAN_SERVICE_MANAGER";
constexpr uint32_t kManagerHandle = 0;

}  // namespace

std::string serviceManagerPath() {
  const char* path = std::getenv(kManagerPathVariable);
  // Only an unset variable falls back to the default path.
  return path != nullptr ? path : kDefaultServiceManagerPath;
}

sp<ServiceManager> defaultServiceManager() {
  UniqueFd socket = connectToPath(serviceManagerPath());
  // Nothing listening at the path gives no manager.
  if (!socket.valid()) return nullptr;
  return makeShared<ManagerConnection>(std::move(socket));
}

ManagerConnection::ManagerConnection(UniqueFd socket) : channel_(std::move(socket)) {}

sp<IBinder> ManagerConnection::findService(const String16& name) {
  Parcel data;
  Parcel reply;
  data.writeString16(name);
  if (channel_.transact(kManagerHandle, kFindService, data, reply, 0) != kOk) return nullptr;
  // The reply holds the host id, then the service's handle on that host; one error check after
  // both reads covers either failing.
  const auto hostId = static_cast<uint32_t>(reply.readInt32());
  const auto handle = static_cast<uint32_t>(reply.readInt32());
  if (reply.hasError()) return nullptr;
  return makeShared<RemoteService>(sp<ManagerConnection>(this), hostId, handle);
}

Vector<String16> ManagerConnection::listServiceNames() {
  Vector<String16> names;
  std::optional<String16> after;
  for (;;) {
    Parcel data;
    Parcel reply;
    // The first page is asked for with -1 in place of a name; each later request sends the last
    // name received, so the manager continues after it.
    if (after) {
      data.writeString16(*after);
    } else {
      data.writeInt32(-1);
    }
    // A failed request ends the listing with the names gathered so far.
    if (channel_.transact(kManagerHandle, kListNames, data, reply, 0) != kOk) return names;
    const int32_t count = reply.readInt32();
    for (int32_t i = 0; i < count && !reply.hasError(); ++i) {
      String16 name = reply.readString16();
      if (reply.hasError()) break;
      after = name;
      names.add(std::move(name));
    }
    const bool more = reply.readInt32() != 0;
    // Stops on a bad reply, when the manager says no more follow, or on an empty page, which would
    // otherwise request the same page forever.
    if (reply.hasError() || !more || count <= 0) return names;
  }
}

sp<HostConnection> ManagerConnection::connectToHost(uint32_t hostId) {
  auto known = hosts_.find(hostId);
  if (known != hosts_.end()) {
    // A cached host is reused only while its channel works; a broken one is dropped and a new
    // connection asked for.
    if (!known->second->channel().broken()) return known->second;
    hosts_.erase(known);
  }
  Parcel data;
  Parcel reply;
  data.writeInt32(static_cast<int32_t>(hostId));
  UniqueFd socket;
  // The host's socket arrives as a descriptor with the reply; a reply without one gives no host.
  if (channel_.transact(kManagerHandle, kConnectToHost, data, reply, 0, &socket) != kOk ||
      !socket.valid()) {
    return nullptr;
  }
  sp<HostConnection> host = makeShared<HostConnection>(std::move(socket));
  hosts_.emplace(hostId, host);
  return host;
}

RemoteService::RemoteService(sp<ManagerConnection> manager, uint32_t hostId, uint32_t handle)
    : manager_(std::move(manager)), hostId_(hostId), handle_(handle) {}

int32_t RemoteService::sendTransaction(uint32_t code, const Parcel& data, Parcel& reply,
                                       uint32_t flags) {
  // Connects on first use, and tries again on each call while no host could be reached.
  if (host_ == nullptr) host_ = manager_->connectToHost(hostId_);
  if (host_ == nullptr) {
    // The failure is also set in the reply, so callers that only inspect the reply see it.
    reply = Parcel();
    reply.setTransactionStatus(kDeadPeer);
    return kDeadPeer;
  }
  return host_->channel().transact(handle_, code, data, reply, flags);
}

}  // namespace tulkan
