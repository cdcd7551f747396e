#pragma once

// Hosts objects in this process: registers them by name with the service manager and serves the
// transactions other processes send them.
//
//   auto host = ServiceHost::connect();
//   host->registerService(String16("settings"), makeShared<SettingsStore>());
//   host->serve();
//
// The names live as long as the host's connection to the manager: when the process ends, or the
// ServiceHost is destroyed, they disappear. One thread; serve() runs the loop until the manager
// goes away. Clients cannot stop it: each one is bounded (HostLimits), one that misbehaves is
// closed, and one that stops reading stalls only itself.

#include <chrono>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "platform/channel.h"
#include "platform/hosted_object.h"
#include "platform/peer.h"
#include "platform/poller.h"

namespace tulkan {

/// What a hosting process lets its clients hold. A client is one socket to the host, shared by
/// all references a caller's manager connection holds to the host's objects: a command-line call
/// uses one, a long-running program one per manager connection.
struct HostLimits {
  /// Clients at once from all callers, below the descriptors a process has by default (1,024);
  /// more are closed as they come. Root and the host's own user are not refused for this total.
  size_t maxClients = 256;
  /// Clients at once from one user, so that no user can take all of them.
  size_t maxClientsPerUser = 32;
  /// Reply bytes queued for a client that does not read them, beyond which its requests wait. A
  /// request is answered whole, so a client may hold one reply (up to 1 MiB) beyond it.
  size_t maxQueuedBytesPerClient = 256 * 1024;
  /// Bytes the clients together may hold in the host's buffers (requests being received, replies
  /// not yet read): 32 frames of the largest size. Past it, only clients that hold nothing are
  /// served, one request at a time.
  size_t maxBufferedBytes = 32 * 1024 * 1024;
};

class ServiceHost {
 public:
  /// Connects to the service manager (see defaultServiceManager() for which one is trusted).
  /// Returns null when nothing answers. Registrations time out after callTimeout().
  static std::unique_ptr<ServiceHost> connect(const HostLimits& limits = HostLimits());

  /// managerTimeout: how long a registration may wait for the manager; 0 waits for ever.
  explicit ServiceHost(UniqueFd managerSocket,
                       std::chrono::milliseconds managerTimeout = std::chrono::milliseconds(0),
                       const HostLimits& limits = HostLimits());

  /// Registers object under name. Returns kOk, or the manager's refusal: kNameTaken,
  /// kPermissionDenied (only root and the manager's own user may register), kInvalidName; or
  /// kDeadPeer or kTimedOut when the manager is gone or does not answer. One object may be
  /// registered under several names.
  int32_t registerService(const String16& name, const sp<HostedObject>& object);

  /// Serves transactions until the connection to the manager ends; then returns kDeadPeer. Returns
  /// kIoError, with errno set, when the event loop cannot be made or fails.
  int32_t serve();

 private:
  struct Client {
    Credentials caller;
    std::unique_ptr<Peer> peer;
  };

  // Takes the clients the manager announced, closing those beyond the limits.
  void acceptClients();
  void addClient(AnnouncedConnection connection);
  void serveClient(const Poller::Event& event);
  void removeClient(uint64_t key);
  // Has the object the request names handle it and queues the reply. Returns false when the frame
  // is not a request: the client is then closed.
  bool answer(Client& client, Frame& request);

  Channel manager_;
  HostLimits limits_;
  Poller poller_;
  BufferBudget budget_;
  std::unordered_map<uint32_t, sp<HostedObject>> objects_;
  std::unordered_map<uint64_t, Client> clients_;
  std::unordered_map<uid_t, size_t> clientsPerUser_;
  uint64_t nextKey_ = 1;
};

}  // namespace tulkan
