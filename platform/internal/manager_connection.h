#pragma once

// Connecting to the service manager daemon, for clients and hosts alike; the client's manager
// connection and the references to the services it finds. Internal to the library.
//
// A reference reaches its service directly: on its first transaction it asks the manager for a
// socket to the hosting process, and every reference to a service of that host shares the socket
// for as long as the manager connection lives.

#include <chrono>
#include <cstdint>
#include <unordered_map>

#include "platform/api/service_manager.h"
#include "platform/api/status.h"
#include "platform/api/unique_fd.h"
#include "platform/internal/channel.h"

namespace tulkan {

class HostChannel;

/// Connects to the service manager at serviceManagerPath(), waiting at most timeout (0: for ever)
/// when it is busy, and puts the socket in *socket. Fails as connectToPath() does, and with
/// kPermissionDenied when what answers runs as neither root nor this process's user: such a
/// manager could be a stand-in made by another user.
Status connectToManager(std::chrono::milliseconds timeout, UniqueFd* socket);

class ManagerConnection final : public ServiceManager {
 public:
  /// A new connection to the manager, whose transactions time out after callTimeout(), into
  /// *connection. Fails as connectToManager() does.
  static Status connect(sp<ManagerConnection>* connection);

  int32_t lookUpService(const String16& name, sp<IBinder>* service) override;
  int32_t readServiceNames(Vector<String16>* names) override;
  int32_t startWatch(const std::optional<String16>& name,
                     std::unique_ptr<RegistryWatch>* watch) override;

  /// The channel to a hosting process, shared by the references to its objects. Returns null,
  /// with *status saying why, when the manager answers busy (kBusy), does not answer in time
  /// (kTimedOut), or the host is gone or the manager cannot be asked (kDeadPeer).
  sp<HostChannel> connectToHost(uint32_t hostId, int32_t* status);
  /// A socket of its own to a hosting process, shared with nothing, into *socket. Returns kOk, or
  /// why not as connectToHost() says.
  int32_t openHostSocket(uint32_t hostId, UniqueFd* socket);

 private:
  // Reference-counted: only connect() makes one, and only its last reference ends it.
  ManagerConnection(UniqueFd socket, std::chrono::milliseconds timeout);
  ~ManagerConnection() override = default;

  // One request to the manager. Once a request has broken the channel, every later one fails with
  // the status that broke it: a manager that stopped answering has not gone away.
  int32_t ask(uint32_t code, const Parcel& data, Parcel& reply, UniqueFd* descriptor = nullptr);

  std::chrono::milliseconds timeout_;
  Channel channel_;
  int32_t lost_ = kOk;  // what broke the channel, once something has
  std::unordered_map<uint32_t, sp<HostChannel>> hosts_;
};

/// A socket to one hosting process, shared by the references to its objects.
class HostChannel final : public RefBase {
 public:
  HostChannel(UniqueFd socket, std::chrono::milliseconds timeout)
      : channel_(std::move(socket), timeout) {}
  Channel& channel() { return channel_; }

 private:
  ~HostChannel() override = default;

  Channel channel_;
};

/// A reference to a service hosted by another process.
class RemoteService final : public IBinder {
 public:
  RemoteService(sp<ManagerConnection> manager, uint32_t hostId, uint32_t handle);
  int32_t sendTransaction(uint32_t code, const Parcel& data, Parcel& reply,
                          uint32_t flags) override;
  /// A socket of its own to the service's host, for calls answered in a loop; see
  /// ManagerConnection::openHostSocket().
  int32_t openSocket(UniqueFd* socket) { return manager_->openHostSocket(hostId_, socket); }
  uint32_t handle() const { return handle_; }

 private:
  ~RemoteService() override = default;

  sp<ManagerConnection> manager_;
  uint32_t hostId_;
  uint32_t handle_;
  sp<HostChannel> host_;
};

}  // namespace tulkan
