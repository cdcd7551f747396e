#pragma once

// The ServiceHost a process gets: its connection to the manager, the objects it hosts under the
// handles it gave them, and the event loop that serves their clients. Internal to the library:
// services see only ServiceHost.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/api/credentials.h"
#include "platform/api/deadline.h"
#include "platform/api/service_host.h"
#include "platform/api/unique_fd.h"
#include "platform/internal/channel.h"
#include "platform/internal/client_count.h"
#include "platform/internal/peer_group.h"
#include "platform/internal/poller.h"
#include "platform/internal/transport.h"

namespace tulkan {

/// What a PendingReply shares with the host that gave it: the request it holds and where its
/// answer goes.
struct HeldRequest {
  /// Null once the client went away or the host ended: the answer is then dropped.
  HostServer* host = nullptr;
  uint64_t client = 0;
  /// The place of its answer among the client's replies; unused for a one-way request.
  uint64_t slot = 0;
  bool oneWay = false;
  Credentials caller;
  Parcel reply;
  bool answered = false;
};

class HostServer final : public ServiceHost {
 public:
  /// A host whose manager is at the other end of managerSocket. managerTimeout: how long a
  /// registration may wait for the manager; 0 waits for ever.
  static sp<HostServer> make(
      UniqueFd managerSocket,
      std::chrono::milliseconds managerTimeout = std::chrono::milliseconds(0),
      const HostLimits& limits = HostLimits());

  int32_t registerService(const String16& name, const sp<HostedObject>& object) override;
  void setReconnectPolicy(const ReconnectPolicy& policy) override { reconnect_ = policy; }
  Status serve() override;
  const std::vector<LostName>& lostNames() const override { return lostNames_; }

  void runAfter(std::chrono::milliseconds delay, std::function<void()> callback) override;
  Status watchReadable(int fd, std::function<void()> callback) override;
  void stopWatching(int fd) override;
  int32_t callLater(const sp<IBinder>& service, uint32_t code, const Parcel& data,
                    AnswerCallback answered) override;

  /// Calls callLater() lets wait for one service at most: each may hold a request of up to
  /// 1 MiB in the host's queue until the other host reads it.
  static constexpr size_t kMaxCallsWaiting = 16;

  /// The handle this host gave object, 0 when it does not host it.
  uint32_t handleOf(const HostedObject& object) const;
  /// Keeps the request being handled now (see HostedObject::keepRequest).
  PendingReply keepCurrent();
  /// Sends the answer to a held request in its place among its client's replies. Returns false
  /// when the client's socket failed.
  bool deliver(HeldRequest& held, int32_t status);

 private:
  // A reply in the order of its client's requests: empty while its request is held.
  struct ReplySlot {
    bool ready = false;
    int32_t status = kOk;
    uint32_t handle = 0;
    Parcel reply;
    // Bytes charged to the client's user while the reply waits behind a held one.
    size_t charged = 0;
  };
  // What the host knows of a client besides its socket, which clients_ keeps under the same key.
  struct Client {
    Credentials caller;
    // The handles it may use, sorted (the policy hides the host's other names from it); every
    // handle when absent.
    std::optional<std::vector<uint32_t>> handles;
    // Replies not sent yet, the first being that of request number firstSlot.
    std::deque<ReplySlot> replies;
    uint64_t firstSlot = 0;
    size_t chargedBytes = 0;
    size_t waitingDescriptors = 0;  // in the replies waiting behind a held one
    std::vector<std::shared_ptr<HeldRequest>> held;

    bool mayUse(uint32_t handle) const;
  };
  // Calls of callLater() to one service, on a socket of their own, answered in order.
  struct Outgoing {
    sp<IBinder> service;
    UniqueFd socket;
    FrameReader reader{true};  // replies may carry descriptors
    OutputQueue output;
    std::deque<std::pair<Deadline::Clock::time_point, AnswerCallback>> waiting;
  };
  // The request being handled now, which its object may keep.
  struct Dispatch {
    uint64_t key;
    uint64_t slot;
    bool oneWay;
    bool kept = false;
    bool refused = false;
  };

  HostServer(UniqueFd managerSocket, std::chrono::milliseconds managerTimeout,
             const HostLimits& limits);
  // Lets its objects go, so that another host may take them.
  ~HostServer() override;

  // Asks the manager to register name for the object with handle. Returns its answer, or
  // kDeadPeer while away.
  int32_t sendRegistration(const String16& name, uint32_t handle);
  // Drops the connection to the manager and plans the first try to connect again. Returns false
  // when the policy gives up at once.
  bool loseManager();
  // Tries to connect to the manager and to register every name again: once connected, manager_
  // holds it and lostNames_ the names refused; manager_ stays empty while the manager is not back.
  // Fails only when the event loop cannot watch the new manager.
  Status reconnect();
  // Milliseconds until the next try to connect, as Poller::wait takes them: -1 while connected.
  int msUntilRetry() const;
  // Takes the clients the manager announced, closing those beyond the limits.
  void acceptClients();
  void addClient(ClientSocket client);
  // Serves the clients with work in turns, and closes those done with or overdue.
  void serveClients();
  void removeClient(uint64_t key);
  // Has the object the request names handle it and queues the reply. Returns false when the frame
  // is not a request: the client is then closed.
  bool answer(uint64_t key, Frame& request);
  // Puts a reply in its slot and sends every reply whose turn has come.
  bool fill(uint64_t key, uint64_t slot, int32_t status, Parcel reply);
  // Lets the held requests of a client go: their answers are dropped.
  void cancelHeld(Client& client);
  // Makes the poll set and watches the manager, once.
  Status startLoop();
  // Milliseconds until the first timer, as Poller::wait takes them: -1 without timers.
  int msUntilTimer() const;
  void runDueTimers();
  // Writes what the calls of key have queued, reads their replies and calls back those answered.
  void serveOutgoing(uint64_t key, const Poller::Event& event);
  // Ends the calls of key with status, and the socket they share.
  void failOutgoing(uint64_t key, int32_t status);
  // Fails the calls whose replies are overdue.
  void expireOutgoing();

  using Clock = Deadline::Clock;

  // Empty while the manager is away.
  std::optional<Channel> manager_;
  std::chrono::milliseconds managerTimeout_;
  HostLimits limits_;
  ClientCount counts_;
  ReconnectPolicy reconnect_;
  // Names registered with the manager, in registration order, with the handles of their objects,
  // to register again with a new one.
  std::vector<std::pair<String16, uint32_t>> registrations_;
  std::vector<LostName> lostNames_;
  // While the manager is away: when to try next, how long to wait after that, when to give up.
  Clock::time_point nextRetry_;
  std::chrono::milliseconds retryDelay_{0};
  Clock::time_point giveUpAt_;
  bool serving_ = false;
  Poller poller_;
  // The clients' sockets, served in turns; declared after the poller they are watched by.
  PeerGroup clients_;
  std::unordered_map<uint64_t, Client> callers_;
  // The objects hosted, by the handle this host gave each: 1, 2, ... in registration order.
  std::vector<sp<HostedObject>> objects_;
  uint64_t nextKey_ = 1;
  Dispatch* current_ = nullptr;
  size_t heldCount_ = 0;
  std::multimap<Clock::time_point, std::function<void()>> timers_;
  // Descriptors watched for services, by key: the descriptor and its callback.
  std::unordered_map<uint64_t, std::pair<int, std::function<void()>>> watches_;
  std::unordered_map<uint64_t, Outgoing> outgoing_;
};

}  // namespace tulkan
