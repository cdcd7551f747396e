#include "platform/service_host.h"

#include <unistd.h>

#include <algorithm>

#include "platform/manager_connection.h"
#include "platform/protocol.h"
#include "platform/status.h"

namespace tulkan {
namespace {

constexpr uint32_t kManagerHandle = 0;
constexpr uint64_t kManagerKey = 0;

}  // namespace

std::unique_ptr<ServiceHost> ServiceHost::connect(const HostLimits& limits) {
  const std::chrono::milliseconds timeout = callTimeout();
  UniqueFd socket = connectToManager(timeout);
  if (!socket.valid()) return nullptr;
  return std::make_unique<ServiceHost>(std::move(socket), timeout, limits);
}

ServiceHost::ServiceHost(UniqueFd managerSocket, std::chrono::milliseconds managerTimeout,
                         const HostLimits& limits)
    : manager_(std::in_place, std::move(managerSocket), managerTimeout),
      managerTimeout_(managerTimeout),
      limits_(limits),
      budget_(limits.maxBufferedBytes) {}

ServiceHost::~ServiceHost() = default;

int32_t ServiceHost::registerService(const String16& name, const sp<HostedObject>& object) {
  if (object->handle_ == 0) {
    object->handle_ = static_cast<uint32_t>(objects_.size() + 1);
    objects_.emplace(object->handle_, object);
  }
  const int32_t status = sendRegistration(name, *object);
  if (status == kOk) registrations_.emplace_back(name, object);
  return status;
}

int32_t ServiceHost::sendRegistration(const String16& name, const HostedObject& object) {
  if (!manager_) return kDeadPeer;
  Parcel data;
  Parcel reply;
  data.writeString16(name);
  data.writeInt32(static_cast<int32_t>(object.handle_));
  return manager_->transact(kManagerHandle, kRegisterService, data, reply, 0);
}

int32_t ServiceHost::serve() {
  lostNames_.clear();
  if (!serving_) {
    if (poller_.open() != kOk) return kIoError;
    if (manager_ && poller_.add(manager_->socket(), kManagerKey, true, false) != kOk) {
      return kIoError;
    }
    serving_ = true;
  }
  // Called again after it gave up: a new round of tries.
  if (!manager_ && !loseManager()) return kDeadPeer;
  acceptClients();
  std::vector<Poller::Event> events;
  for (;;) {
    // While the manager is away the wait ends at the next try, so that clients are served between
    // tries and no try waits for them.
    if (poller_.wait(msUntilRetry(), &events) != kOk) return kIoError;
    for (const Poller::Event& event : events) {
      if (event.key != kManagerKey) {
        serveClient(event);
        continue;
      }
      if (!manager_) continue;
      const bool open = manager_->receiveConnections() == kOk;
      // Connections announced before the end are clients like any other.
      acceptClients();
      if (!open && !loseManager()) return kDeadPeer;
    }
    if (!manager_ && Clock::now() >= nextRetry_) {
      const int32_t status = reconnect();
      if (status == kOk && !lostNames_.empty()) return lostNames_.front().status;
      if (status == kIoError) return kIoError;
      if (status == kDeadPeer && Clock::now() >= giveUpAt_) return kDeadPeer;
    }
    // Clients held back while the budget was spent may go on.
    if (budget_.takeFreed()) {
      std::vector<uint64_t> keys;
      for (const auto& [key, client] : clients_) keys.push_back(key);
      for (uint64_t key : keys) serveClient(Poller::Event{key});
    }
  }
}

bool ServiceHost::loseManager() {
  manager_.reset();  // closing the socket also stops the poller watching it
  if (reconnect_.giveUpAfter <= std::chrono::milliseconds(0)) return false;
  const Clock::time_point now = Clock::now();
  giveUpAt_ = now + reconnect_.giveUpAfter;
  nextRetry_ = std::min(now + reconnect_.firstRetry, giveUpAt_);
  retryDelay_ = reconnect_.firstRetry;
  return true;
}

int32_t ServiceHost::reconnect() {
  // The wait doubles after each failed try, at least by a millisecond so that a first delay of 0
  // cannot make the loop spin, and stays within maxRetry.
  retryDelay_ = std::min(std::max(retryDelay_ * 2, std::chrono::milliseconds(1)),
                         std::max(reconnect_.maxRetry, std::chrono::milliseconds(1)));
  nextRetry_ = std::min(Clock::now() + retryDelay_, giveUpAt_);
  UniqueFd socket = connectToManager(managerTimeout_);
  if (!socket.valid()) return kDeadPeer;
  manager_.emplace(std::move(socket), managerTimeout_);
  std::vector<std::pair<String16, sp<HostedObject>>> kept;
  std::vector<LostName> lost;
  for (const auto& [name, object] : registrations_) {
    const int32_t status = sendRegistration(name, *object);
    if (status == kOk) {
      kept.emplace_back(name, object);
    } else if (isDeliveryFailure(status) || manager_->broken()) {
      // The new manager went away or does not answer: every name is asked for again next time.
      manager_.reset();
      return kDeadPeer;
    } else {
      lost.push_back(LostName{name, status});
    }
  }
  if (poller_.add(manager_->socket(), kManagerKey, true, false) != kOk) {
    manager_.reset();
    return kIoError;
  }
  registrations_ = std::move(kept);
  lostNames_ = std::move(lost);
  acceptClients();
  return kOk;
}

int ServiceHost::msUntilRetry() const {
  if (manager_) return -1;
  const auto left = nextRetry_ - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up, so that the wait does not end just before the try is due.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

void ServiceHost::acceptClients() {
  if (!manager_) return;
  // Connection frames may have come with the reply to a registration, already read from the
  // socket: no readiness would tell of them. A failure here shows again at the next event of the
  // manager's socket, where the loop handles it.
  [[maybe_unused]] const int32_t status = manager_->receiveConnections();
  for (AnnouncedConnection& connection : manager_->takeConnections()) {
    addClient(std::move(connection));
  }
}

void ServiceHost::addClient(AnnouncedConnection connection) {
  size_t& ofUser = clientsPerUser_[connection.caller.uid];
  // Root and the host's own user are not refused for the total, so that users who flood the host
  // from many accounts cannot lock out its administrators.
  const uid_t uid = connection.caller.uid;
  const bool privileged = uid == 0 || uid == ::geteuid();
  if ((clients_.size() >= limits_.maxClients && !privileged) ||
      ofUser >= limits_.maxClientsPerUser) {
    if (ofUser == 0) clientsPerUser_.erase(uid);
    return;  // the socket closes here: the client sees its connection end
  }
  PeerLimits peerLimits;
  peerLimits.maxQueuedBytes = limits_.maxQueuedBytesPerClient;
  const uint64_t key = nextKey_++;
  auto peer =
      std::make_unique<Peer>(std::move(connection.socket), key, peerLimits, poller_, budget_);
  if (peer->watch() != kOk) {
    if (ofUser == 0) clientsPerUser_.erase(uid);
    return;
  }
  ++ofUser;
  clients_.emplace(key, Client{connection.caller, std::move(peer)});
}

void ServiceHost::serveClient(const Poller::Event& event) {
  auto found = clients_.find(event.key);
  if (found == clients_.end()) return;
  Client& client = found->second;
  if (!client.peer->serve(event, [&](Frame& frame) { return answer(client, frame); })) {
    removeClient(event.key);
  }
}

void ServiceHost::removeClient(uint64_t key) {
  auto found = clients_.find(key);
  if (found == clients_.end()) return;
  const uid_t uid = found->second.caller.uid;
  clients_.erase(found);
  if (--clientsPerUser_[uid] == 0) clientsPerUser_.erase(uid);
  poller_.releaseMemoryWhenIdle();
}

bool ServiceHost::answer(Client& client, Frame& request) {
  if (request.header.type != kRequest) return false;
  Parcel reply;
  int32_t status = kNameNotFound;
  auto object = objects_.find(request.header.handle);
  if (object != objects_.end()) {
    Parcel data(std::move(request.data));
    status = object->second->handleTransaction(client.caller, request.header.code, data, reply,
                                               request.header.flags);
    if (reply.dataSize() > kMaxParcelBytes) {
      status = kTooLarge;
      reply = Parcel();
    }
  }
  FrameHeader header;
  header.type = kReply;
  header.code = static_cast<uint32_t>(status);
  header.handle = request.header.handle;
  header.size = static_cast<uint32_t>(reply.dataSize());
  return client.peer->send(header, reply.data());
}

}  // namespace tulkan
