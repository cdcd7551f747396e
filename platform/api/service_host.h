#pragma once

// Hosts objects in this process: registers them by name with the service manager and serves the
// transactions other processes send them.
//
//   sp<ServiceHost> host;
//   Status connected = ServiceHost::connect(&host);  // fails when no manager is to be trusted
//   host->registerService(String16("settings"), makeShared<SettingsStore>(::geteuid()));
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
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/api/export.h"
#include "platform/api/hosted_object.h"
#include "platform/api/parcel.h"
#include "platform/api/ref_base.h"
#include "platform/api/status.h"
#include "platform/api/string16.h"

namespace tulkan {

/// What a hosting process lets its clients hold, and how it shares its time between them. A
/// client is one socket to the host, shared by all references a caller's manager connection
/// holds to the host's objects: a command-line call uses one, a long-running program one per
/// manager connection.
///
/// Clients are served in turns by user: in each round every user whose clients sent requests has
/// one turn (root and the host's own user first), in which at most 4 of its clients are each
/// answered at most 4 requests. A user who floods the host costs itself its turns, not the other
/// users their answers.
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
  /// not yet read): 32 frames of the largest size.
  size_t maxBufferedBytes = 32 * 1024 * 1024;
  /// Bytes the clients of one user other than root and the host's own may hold: an eighth of the
  /// total, four frames of the largest size, so that eight users are needed to fill it. Past it
  /// the user's clients are not read from until their replies are read; a user holding half as
  /// much again has its biggest clients closed.
  size_t maxBufferedBytesPerUser = 4 * 1024 * 1024;
  /// Bytes of the total that only root and the host's own user may take, however many other
  /// users fill the rest: an eighth.
  size_t reservedBytes = 4 * 1024 * 1024;
  /// How long a client may hold part of a request before it is closed. A request of the largest
  /// size crosses a local socket in milliseconds, so only a client that stopped in the middle of
  /// one (or whose user is held back past its share that long) loses its connection.
  std::chrono::milliseconds maxPartialRequestTime{10000};
  /// Requests of one client a service may hold to answer later (HostedObject::keepRequest). A
  /// client waits for each answer unless it sends one-way requests or calls from a loop of its
  /// own, so a few cover any honest caller; with 32 clients a user holds at most 256, a quarter
  /// of the total, so that four users are needed to fill it. Answers queued behind a held
  /// request count against the client's user like its other replies.
  size_t maxHeldRequestsPerClient = 8;
  /// Requests held for all clients together: each costs the service what it keeps for it (a
  /// timer, a reply being written), which the host cannot see, so their number is bounded.
  size_t maxHeldRequests = 1024;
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

class TULKAN_PLATFORM_EXPORT ServiceHost : public RefBase {
 public:
  /// A name that the manager refused when the host registered it again after connecting again,
  /// most likely because another process took it meanwhile (kNameTaken).
  struct LostName {
    String16 name;
    int32_t status;
  };

  /// Connects to the service manager at serviceManagerPath() and puts the host in *host.
  /// Registrations time out after callTimeout(). Fails with kDeadPeer when nothing listens there,
  /// kTimedOut when its queue stays full that long, kPermissionDenied when what answers runs as
  /// neither root nor this process's user (it could be a stand-in made by another user), or the
  /// system's error; the message names the path and the cause.
  static Status connect(sp<ServiceHost>* host, const HostLimits& limits = HostLimits());

  /// Registers object under name. Returns kOk, or the manager's refusal: kNameTaken,
  /// kPermissionDenied (only root, the manager's own user and whom its policy admits may
  /// register the name), kInvalidName; or
  /// kDeadPeer or kTimedOut when the manager is gone or does not answer. One object may be
  /// registered under several names, with one host at a time: another host's object is refused
  /// with kPermissionDenied until that host ends. A name registered is remembered, to be
  /// registered again with a new manager.
  virtual int32_t registerService(const String16& name, const sp<HostedObject>& object) = 0;

  /// Replaces the default ReconnectPolicy; takes effect at the next loss of the manager.
  virtual void setReconnectPolicy(const ReconnectPolicy& policy) = 0;

  /// Serves transactions, getting the manager back as the ReconnectPolicy says when the connection
  /// to it ends. Fails with kDeadPeer when no manager answered until the policy gave up. Fails with
  /// the manager's refusal of a name (kNameTaken, or kPermissionDenied when the new manager runs as
  /// another user) once it has registered again every name it could: lostNames() then says which
  /// were refused; calling serve() again goes on serving with the names kept. Fails with kIoError
  /// when the event loop cannot be made or fails.
  virtual Status serve() = 0;

  /// Runs callback once from serve()'s loop, delay from now or later; callbacks due at once run in
  /// the order they were given. What a service does in the loop instead of waiting: answering a
  /// kept request later, for example.
  virtual void runAfter(std::chrono::milliseconds delay, std::function<void()> callback) = 0;
  /// Runs callback from serve()'s loop each time fd is readable, until stopWatching(fd); the
  /// descriptor stays the caller's, and must be unwatched before it is closed. Fails with the
  /// poll set's error, or kNameTaken when fd is watched already.
  virtual Status watchReadable(int fd, std::function<void()> callback) = 0;
  /// Stops watching fd; nothing happens when it is not watched.
  virtual void stopWatching(int fd) = 0;

  /// How a call made with callLater() ended: its status and reply, as sendTransaction() gives
  /// them.
  using AnswerCallback = std::function<void(int32_t status, Parcel& reply)>;
  /// Sends a two-way transaction to service without waiting for it: answered is called once, from
  /// serve()'s loop (unless the host ends first), with the reply, or with kDeadPeer when the
  /// service's host went away or sent what is not a reply, or kTimedOut when no reply came within
  /// callTimeout() (the other calls to that service then fail with it too). A service calls another
  /// from a request this way, the request kept, without stalling its other clients. Each service
  /// found through a manager connection gets a socket of its own for these calls, on the first; an
  /// object of this process is called at once and answered from the loop. Returns kOk when the call
  /// is on its way; otherwise answered is not called and the status says why: kTooLarge, kBusy when
  /// 16 calls to that service wait already (or the manager would not connect yet), kDeadPeer or
  /// kTimedOut when its host cannot be reached.
  virtual int32_t callLater(const sp<IBinder>& service, uint32_t code, const Parcel& data,
                            AnswerCallback answered) = 0;

  /// The names refused when they were registered again, in registration order, since serve() was
  /// last called. The host forgets them: they are not asked for again.
  virtual const std::vector<LostName>& lostNames() const = 0;

 protected:
  ServiceHost() = default;
  ~ServiceHost() override = default;
};

}  // namespace tulkan
