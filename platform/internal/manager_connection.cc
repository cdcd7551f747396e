/*
 * Connects to the service manager, and serves a client's requests to it and to the hosts it names.
 * Each ManagerConnection sends its requests over one channel_ through ask(), which remembers in
 * lost_ what broke that channel. Hosts are reached through HostChannels that are cached in hosts_
 * by host id. A RemoteService holds its manager connection and opens its host channel on its first
 * transaction, through connectToHost(). A watch gets a manager socket of its own, apart from
 * channel_.
 */
#include "platform/internal/manager_connection.h"

#include <unistd.h>

#include <string>

#include "platform/api/credentials.h"
#include "platform/api/status.h"
#include "platform/internal/protocol.h"

namespace tulkan {

// The peer's credentials are read from the connected socket itself. The manager is accepted only
// when it runs as uid 0 or as this process's effective uid.
Status connectToManager(std::chrono::milliseconds timeout, UniqueFd* socket) {
  const std::string path = serviceManagerPath();
  UniqueFd made;
  const Status connected = connectToPath(path, Deadline::after(timeout), &made);
  if (!connected.ok()) return connected;
  Credentials manager;
  const Status told = readPeerCredentials(made.get(), &manager);
  if (!told.ok()) return told;
  if (manager.uid != 0 && manager.uid != ::geteuid()) {
    return Status(kPermissionDenied, "refusing the service manager on " + path +
                                         ": it runs as uid " + std::to_string(manager.uid));
  }
  *socket = std::move(made);
  return Status();
}

Status ManagerConnection::connect(sp<ManagerConnection>* connection) {
  const std::chrono::milliseconds timeout = callTimeout();
  UniqueFd socket;
  const Status connected = connectToManager(timeout, &socket);
  if (!connected.ok()) return connected;
  *connection = sp<ManagerConnection>(new ManagerConnection(std::move(socket), timeout));
  return Status();
}

ManagerConnection::ManagerConnection(UniqueFd socket, std::chrono::milliseconds timeout)
    : timeout_(timeout), channel_(std::move(socket), timeout) {}

// broken is read before the request is made. If the channel was already broken, the status of this
// attempt is dropped and the stored one is returned. For example, a first request that times out
// breaks the channel and stores kTimedOut, and every later request then returns kTimedOut.
int32_t ManagerConnection::ask(uint32_t code, const Parcel& data, Parcel& reply,
                               UniqueFd* descriptor) {
  const bool broken = channel_.broken();
  const int32_t status = channel_.transact(kManagerHandle, code, data, reply, 0, descriptor);
  if (broken) return lost_;
  if (channel_.broken()) lost_ = status;
  return status;
}

int32_t ManagerConnection::lookUpService(const String16& name, sp<IBinder>* service) {
  *service = nullptr;
  // None this long can be registered, and one long enough would pass the manager's size limit for
  // requests: it would close the connection.
  if (name.size() > kMaxNameUnits) return kOk;
  Parcel data;
  Parcel reply;
  data.writeString16(name);
  const int32_t status = ask(kFindService, data, reply);
  // Absence is reported as kOk with *service left null, so callers tell a missing name by the null
  // reference, not by the status.
  if (status == kNameNotFound) return kOk;
  if (status != kOk) return status;
  // The reply carries the host id, then the handle, each written as int32. A short reply sets the
  // parcel's error, so kBadFrame is returned and *service stays null.
  const auto hostId = static_cast<uint32_t>(reply.readInt32());
  const auto handle = static_cast<uint32_t>(reply.readInt32());
  if (reply.hasError()) return kBadFrame;
  *service = makeShared<RemoteService>(sp<ManagerConnection>(this), hostId, handle);
  return kOk;
}

// The names arrive in pages. Each request carries the last name received (none at first), and each
// reply is a count, that many names and a flag for more. The loop also stops on an empty page, so
// a manager that keeps saying "more" without sending names cannot keep it going. Names added
// before a failure stay in *names.
int32_t ManagerConnection::readServiceNames(Vector<String16>* names) {
  std::optional<String16> after;
  for (;;) {
    Parcel data;
    Parcel reply;
    data.writeOptionalString16(after);
    const int32_t status = ask(kListNames, data, reply);
    if (status != kOk) return status;
    const int32_t count = reply.readInt32();
    for (int32_t i = 0; i < count && !reply.hasError(); ++i) {
      String16 name = reply.readString16();
      if (reply.hasError()) break;
      after = name;
      names->add(std::move(name));
    }
    const bool more = reply.readInt32() != 0;
    if (reply.hasError() || count < 0) return kBadFrame;
    if (!more || count == 0) return kOk;
  }
}

int32_t ManagerConnection::startWatch(const std::optional<String16>& name,
                                      std::unique_ptr<RegistryWatch>* watch) {
  UniqueFd socket;
  const Status connected = connectToManager(timeout_, &socket);
  if (!connected.ok()) return connected.code();
  return RegistryWatch::start(std::move(socket), name, timeout_, watch);
}

sp<HostChannel> ManagerConnection::connectToHost(uint32_t hostId, int32_t* status) {
  // A cached channel is reused until it breaks, and is then dropped before a new socket is asked
  // for. On a cache hit, *status is left untouched.
  auto known = hosts_.find(hostId);
  if (known != hosts_.end()) {
    if (!known->second->channel().broken()) return known->second;
    hosts_.erase(known);
  }
  UniqueFd socket;
  *status = openHostSocket(hostId, &socket);
  // A failed open leaves the other cached entries as they are; only a successful open prunes them.
  if (*status != kOk) return nullptr;
  // Host ids are never used again: a connection to a host that has gone would stay for good.
  std::erase_if(hosts_, [](const auto& entry) {
    Channel& channel = entry.second->channel();
    return channel.broken() || channel.peerClosed();
  });
  sp<HostChannel> host = makeShared<HostChannel>(std::move(socket), timeout_);
  hosts_.emplace(hostId, host);
  return host;
}

int32_t ManagerConnection::openHostSocket(uint32_t hostId, UniqueFd* socket) {
  Parcel data;
  Parcel reply;
  data.writeInt32(static_cast<int32_t>(hostId));
  const int32_t answer = ask(kConnectToHost, data, reply, socket);
  // kOk without a descriptor is treated as a host that is gone.
  if (answer == kOk && socket->valid()) return kOk;
  // Busy and timed out say what happened; anything else means the host is gone.
  return answer == kBusy || answer == kTimedOut ? answer : kDeadPeer;
}

RemoteService::RemoteService(sp<ManagerConnection> manager, uint32_t hostId, uint32_t handle)
    : manager_(std::move(manager)), hostId_(hostId), handle_(handle) {}

int32_t RemoteService::sendTransaction(uint32_t code, const Parcel& data, Parcel& reply,
                                       uint32_t flags) {
  // When the channel is cached, connectToHost() does not set status; it only ever sets it together
  // with a null result.
  int32_t status = kDeadPeer;
  // A failed connect leaves host_ null, so the next transaction asks the manager again.
  if (host_ == nullptr) host_ = manager_->connectToHost(hostId_, &status);
  if (host_ == nullptr) {
    reply = Parcel();
    reply.setTransactionStatus(status);
    return status;
  }
  // A one-way call waits for no answer, so the caller gets back an empty reply that carries a
  // status only when sending failed.
  if ((flags & kOneWay) != 0) {
    reply = Parcel();
    status = host_->channel().send(handle_, code, data, flags);
    if (status != kOk) reply.setTransactionStatus(status);
    return status;
  }
  return host_->channel().transact(handle_, code, data, reply, flags);
}

}  // namespace tulkan
