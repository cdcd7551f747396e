#pragma once

// Hosts objects in this process: registers them by name with the service manager and serves the
// transactions other processes send them.
//
//   auto host = ServiceHost::connect();
//   host->registerService(String16("settings"), makeShared<SettingsStore>());
//   host->serve();
//
// The names live as long as the host's connection to the manager: when the process ends, or the
// ServiceHost is destroyed, they disappear. When the manager goes away (it is restarted), serve()
// connects again and registers every name again, in the order they were first registered; the
// objects keep their handles and state, and clients already connected go on being served while
// the manager is away. One thread; serve() runs the loop until the manager is gone for good or a
// name cannot be had back. Clients cannot stop it: each one is bounded (HostLimits), one that
// misbehaves is closed, and one that stops reading stalls only itself.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/channel.h"
#include "platform/export.h"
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

/// How serve() gets the manager back after the connection to it ended. Each try connects to the
/// manager at serviceManagerPath() as connectToManager() does, then registers every name again;
/// both wait for a busy manager as long as a registration may. The first try comes firstRetry
/// after the loss, and the wait doubles after each failed try up to maxRetry, so that a manager
/// which starts again is found within maxRetry. The tries stop giveUpAfter the loss (0: no try).
/// Between tries the host serves its clients as before.
struct ReconnectPolicy {
  std::chrono::milliseconds firstRetry{50};
  std::chrono::milliseconds maxRetry{500};
  /// Long enough for a manager restarted by hand or by a supervisor.
  std::chrono::milliseconds giveUpAfter{std::chrono::minutes(5)};
};

class TULKAN_PLATFORM_EXPORT ServiceHost {
 public:
  /// A name that the manager refused when the host registered it again after connecting again,
  /// most likely because another process took it meanwhile (kNameTaken).
  struct LostName {
    String16 name;
    int32_t status;
  };

  /// Connects to the service manager (see defaultServiceManager() for which one is trusted).
  /// Returns null when nothing answers. Registrations time out after callTimeout().
  static std::unique_ptr<ServiceHost> connect(const HostLimits& limits = HostLimits());

  /// managerTimeout: how long a registration may wait for the manager; 0 waits for ever.
  explicit ServiceHost(UniqueFd managerSocket,
                       std::chrono::milliseconds managerTimeout = std::chrono::milliseconds(0),
                       const HostLimits& limits = HostLimits());
  // Out of line: the members' types (peers, the poller) are internal to the library.
  ~ServiceHost();

  /// Registers object under name. Returns kOk, or the manager's refusal: kNameTaken,
  /// kPermissionDenied (only root and the manager's own user may register), kInvalidName; or
  /// kDeadPeer or kTimedOut when the manager is gone or does not answer. One object may be
  /// registered under several names. A name registered is remembered, to be registered again
  /// with a new manager.
  int32_t registerService(const String16& name, const sp<HostedObject>& object);

  /// Replaces the default ReconnectPolicy; takes effect at the next loss of the manager.
  void setReconnectPolicy(const ReconnectPolicy& policy) { reconnect_ = policy; }

  /// Serves transactions, getting the manager back as the ReconnectPolicy says when the connection
  /// to it ends. Returns kDeadPeer when no manager answered until the policy gave up. Returns the
  /// manager's refusal of a name (kNameTaken, or kPermissionDenied when the new manager runs as
  /// another user) once it has registered again every name it could: lostNames() then says which
  /// were refused; calling serve() again goes on serving with the names kept. Returns kIoError,
  /// with errno set, when the event loop cannot be made or fails.
  int32_t serve();

  /// The names refused when they were registered again, in registration order, since serve() was
  /// last called. The host forgets them: they are not asked for again.
  const std::vector<LostName>& lostNames() const { return lostNames_; }

 private:
  struct Client {
    Credentials caller;
    std::unique_ptr<Peer> peer;
  };

  // Asks the manager to register name for object. Returns its answer, or kDeadPeer while away.
  int32_t sendRegistration(const String16& name, const HostedObject& object);
  // Drops the connection to the manager and plans the first try to connect again. Returns false
  // when the policy gives up at once.
  bool loseManager();
  // Tries to connect to the manager and to register every name again. Returns kOk when
  // connected, with the names refused in lostNames_; kDeadPeer when the manager is not back yet.
  int32_t reconnect();
  // Milliseconds until the next try to connect, as Poller::wait takes them: -1 while connected.
  int msUntilRetry() const;
  // Takes the clients the manager announced, closing those beyond the limits.
  void acceptClients();
  void addClient(AnnouncedConnection connection);
  void serveClient(const Poller::Event& event);
  void removeClient(uint64_t key);
  // Has the object the request names handle it and queues the reply. Returns false when the frame
  // is not a request: the client is then closed.
  bool answer(Client& client, Frame& request);

  using Clock = std::chrono::steady_clock;

  // Empty while the manager is away.
  std::optional<Channel> manager_;
  std::chrono::milliseconds managerTimeout_;
  HostLimits limits_;
  ReconnectPolicy reconnect_;
  // Names registered with the manager, in registration order, to register again with a new one.
  std::vector<std::pair<String16, sp<HostedObject>>> registrations_;
  std::vector<LostName> lostNames_;
  // While the manager is away: when to try next, how long to wait after that, when to give up.
  Clock::time_point nextRetry_;
  std::chrono::milliseconds retryDelay_{0};
  Clock::time_point giveUpAt_;
  bool serving_ = false;
  Poller poller_;
  BufferBudget budget_;
  std::unordered_map<uint32_t, sp<HostedObject>> objects_;
  std::unordered_map<uint64_t, Client> clients_;
  std::unordered_map<uid_t, size_t> clientsPerUser_;
  uint64_t nextKey_ = 1;
};

}  // namespace tulkan
