#pragma once

// The client's connection to the service manager daemon, and references to the services it finds.
//
// A reference reaches its service directly: on its first transaction it asks the manager for a
// socket to the hosting process, and every reference to a service of that host shares the socket
// for as long as the manager connection lives.

#include <chrono>
#include <cstdint>
#include <unordered_map>

#include "platform/channel.h"
#include "platform/service_manager.h"

namespace tulkan {

class HostConnection;

/// Connects to the service manager at serviceManagerPath(), waiting at most timeout (0: for ever)
/// when it is busy. Returns an invalid descriptor when nothing answers or what answers runs as
/// neither root nor this process's user.
UniqueFd connectToManager(std::chrono::milliseconds timeout);

class ManagerConnection : public ServiceManager {
 public:
  /// timeout: how long each transaction may take; 0 waits for ever.
  ManagerConnection(UniqueFd socket, std::chrono::milliseconds timeout);

  sp<IBinder> findService(const String16& name) override;
  Vector<String16> listServiceNames() override;
  std::unique_ptr<RegistryWatch> watchNames(const std::optional<String16>& name) override;

  /// The shared connection to a hosting process. Returns null, with *status saying why, when the
  /// manager answers busy (kBusy), does not answer in time (kTimedOut), or the host is gone or the
  /// manager cannot be asked (kDeadPeer).
  sp<HostConnection> connectToHost(uint32_t hostId, int32_t* status);

 private:
  std::chrono::milliseconds timeout_;
  Channel channel_;
  std::unordered_map<uint32_t, sp<HostConnection>> hosts_;
};

/// A socket to one hosting process, shared by the references to its objects.
class HostConnection : public RefBase {
 public:
  HostConnection(UniqueFd socket, std::chrono::milliseconds timeout)
      : channel_(std::move(socket), timeout) {}
  Channel& channel() { return channel_; }

 private:
  Channel channel_;
};

/// A reference to a service hosted by another process.
class RemoteService : public IBinder {
 public:
  RemoteService(sp<ManagerConnection> manager, uint32_t hostId, uint32_t handle);
  int32_t sendTransaction(uint32_t code, const Parcel& data, Parcel& reply,
                          uint32_t flags) override;

 private:
  sp<ManagerConnection> manager_;
  uint32_t hostId_;
  uint32_t handle_;
  sp<HostConnection> host_;
};

}  // namespace tulkan
