#include "platform/internal/host_server.h"

#include <unistd.h>

#include <algorithm>

#include "platform/api/deadline.h"
#include "platform/api/status.h"
#include "platform/internal/manager_connection.h"
#include "platform/internal/protocol.h"

namespace tulkan {
namespace {

constexpr uint64_t kManagerKey = 0;

}  // namespace

Status ServiceHost::connect(sp<ServiceHost>* host, const HostLimits& limits) {
  const std::chrono::milliseconds timeout = callTimeout();
  UniqueFd socket;
  const Status connected = connectToManager(timeout, &socket);
  if (!connected.ok()) return connected;
  *host = HostServer::make(std::move(socket), timeout, limits);
  return Status();
}

sp<HostServer> HostServer::make(UniqueFd managerSocket, std::chrono::milliseconds managerTimeout,
                                const HostLimits& limits) {
  return sp<HostServer>(new HostServer(std::move(managerSocket), managerTimeout, limits));
}

HostServer::HostServer(UniqueFd managerSocket, std::chrono::milliseconds managerTimeout,
                       const HostLimits& limits)
    : manager_(std::in_place, std::move(managerSocket), managerTimeout),
      managerTimeout_(managerTimeout),
      limits_(limits),
      counts_(limits.maxClients, limits.maxClientsPerUser, ::geteuid()),
      clients_(poller_,
               ShareLimits{limits.maxBufferedBytes, limits.maxBufferedBytesPerUser,
                           limits.reservedBytes},
               ::geteuid(), limits.maxPartialRequestTime) {}

HostServer::~HostServer() {
  for (const sp<HostedObject>& object : objects_) object->host_ = nullptr;
}

uint32_t HostServer::handleOf(const HostedObject& object) const {
  for (size_t i = 0; i < objects_.size(); ++i) {
    if (objects_[i].get() == &object) return static_cast<uint32_t>(i + 1);
  }
  return 0;
}

int32_t HostServer::registerService(const String16& name, const sp<HostedObject>& object) {
  if (object->host_ != nullptr && object->host_ != this) return kPermissionDenied;
  uint32_t handle = handleOf(*object);
  if (handle == 0) {
    objects_.push_back(object);
    object->host_ = this;
    handle = static_cast<uint32_t>(objects_.size());
  }
  const int32_t status = sendRegistration(name, handle);
  if (status == kOk) registrations_.emplace_back(name, handle);
  return status;
}

int32_t HostServer::sendRegistration(const String16& name, uint32_t handle) {
  if (!manager_) return kDeadPeer;
  Parcel data;
  Parcel reply;
  data.writeString16(name);
  data.writeInt32(static_cast<int32_t>(handle));
  return manager_->transact(kManagerHandle, kRegisterService, data, reply, 0);
}

Status HostServer::serve() {
  lostNames_.clear();
  if (!serving_) {
    Status made = poller_.open();
    if (made.ok() && manager_) made = poller_.add(manager_->socket(), kManagerKey, true, false);
    if (!made.ok()) return made;
    serving_ = true;
  }
  // Called again after it gave up: a new round of tries.
  if (!manager_ && !loseManager()) return Status(kDeadPeer, "no service manager answers");
  acceptClients();
  std::vector<Poller::Event> events;
  for (;;) {
    // While the manager is away the wait ends at the next try, so that clients are served between
    // tries and no try waits for them.
    const Status waited = poller_.wait(clients_.msToWait(msUntilRetry()), &events);
    if (!waited.ok()) return waited;
    for (const Poller::Event& event : events) {
      if (event.key != kManagerKey) {
        clients_.noteEvent(event);
        continue;
      }
      if (!manager_) continue;
      const bool open = manager_->receiveClients() == kOk;
      // Connections announced before the end are clients like any other.
      acceptClients();
      if (!open && !loseManager()) return Status(kDeadPeer, "the service manager went away");
    }
    serveClients();
    if (!manager_ && Clock::now() >= nextRetry_) {
      const Status status = reconnect();
      if (!status.ok()) return status;
      if (manager_ && !lostNames_.empty()) {
        return Status(lostNames_.front().status, "the service manager refused a name again");
      }
      if (!manager_ && Clock::now() >= giveUpAt_) {
        return Status(kDeadPeer, "no service manager came back");
      }
    }
  }
}

bool HostServer::loseManager() {
  manager_.reset();  // closing the socket also stops the poller watching it
  if (reconnect_.giveUpAfter <= std::chrono::milliseconds(0)) return false;
  const Clock::time_point now = Clock::now();
  giveUpAt_ = now + reconnect_.giveUpAfter;
  nextRetry_ = std::min(now + reconnect_.firstRetry, giveUpAt_);
  retryDelay_ = reconnect_.firstRetry;
  return true;
}

Status HostServer::reconnect() {
  // The wait doubles after each failed try, at least by a millisecond so that a first delay of 0
  // cannot make the loop spin, and stays within maxRetry.
  retryDelay_ = std::min(std::max(retryDelay_ * 2, std::chrono::milliseconds(1)),
                         std::max(reconnect_.maxRetry, std::chrono::milliseconds(1)));
  nextRetry_ = std::min(Clock::now() + retryDelay_, giveUpAt_);
  UniqueFd socket;
  // Whatever kept the manager away (nothing listens yet, a full queue, no descriptor to spare),
  // the next try may find it.
  if (!connectToManager(managerTimeout_, &socket).ok()) return Status();
  manager_.emplace(std::move(socket), managerTimeout_);
  std::vector<std::pair<String16, uint32_t>> kept;
  std::vector<LostName> lost;
  for (const auto& [name, handle] : registrations_) {
    const int32_t status = sendRegistration(name, handle);
    if (status == kOk) {
      kept.emplace_back(name, handle);
    } else if (isDeliveryFailure(status) || manager_->broken()) {
      // The new manager went away or does not answer: every name is asked for again next time.
      manager_.reset();
      return Status();
    } else {
      lost.push_back(LostName{name, status});
    }
  }
  const Status watched = poller_.add(manager_->socket(), kManagerKey, true, false);
  if (!watched.ok()) {
    manager_.reset();
    return watched;
  }
  registrations_ = std::move(kept);
  lostNames_ = std::move(lost);
  acceptClients();
  return Status();
}

int HostServer::msUntilRetry() const {
  return manager_ ? -1 : Deadline::at(nextRetry_).remainingMs();
}

void HostServer::acceptClients() {
  if (!manager_) return;
  // Connection frames may have come with the reply to a registration, already read from the
  // socket: no readiness would tell of them. A failure here shows again at the next event of the
  // manager's socket, where the loop handles it.
  [[maybe_unused]] const int32_t status = manager_->receiveClients();
  for (ClientSocket& client : manager_->takeClients()) addClient(std::move(client));
}

void HostServer::addClient(ClientSocket client) {
  // Beyond the limits the socket closes here: the client sees its connection end.
  if (!counts_.admits(client.caller.uid)) return;
  PeerLimits peerLimits;
  peerLimits.maxQueuedBytes = limits_.maxQueuedBytesPerClient;
  peerLimits.acceptDescriptors = true;
  const uint64_t key = nextKey_++;
  if (!clients_.add(key, client.caller.uid, std::move(client.socket), peerLimits).ok()) return;
  counts_.add(client.caller.uid);
  callers_.emplace(key, Client{client.caller, std::move(client.handles)});
}

void HostServer::serveClients() {
  std::vector<PeerGroup::Served> served;
  clients_.serveTurns([&](uint64_t key, Frame& frame) { return answer(key, frame); }, &served);
  for (const PeerGroup::Served& peer : served) {
    if (!peer.open) removeClient(peer.key);
  }
}

void HostServer::removeClient(uint64_t key) {
  auto found = callers_.find(key);
  if (found == callers_.end()) return;
  counts_.remove(found->second.caller.uid);
  callers_.erase(found);
  clients_.remove(key);
  poller_.releaseMemoryWhenIdle();
}

bool HostServer::Client::mayUse(uint32_t handle) const {
  return !handles || std::binary_search(handles->begin(), handles->end(), handle);
}

bool HostServer::answer(uint64_t key, Frame& request) {
  if (request.header.type != kRequest) return false;
  Parcel reply;
  int32_t status = kNameNotFound;
  const uint32_t handle = request.header.handle;
  const Client& client = callers_.at(key);
  // A handle the client may not use is answered as one the host does not have.
  if (handle >= 1 && handle <= objects_.size() && client.mayUse(handle)) {
    // The descriptors the object does not read close with data, after the request.
    Parcel data(std::move(request.data), std::move(request.descriptors));
    status = objects_[handle - 1]->handleTransaction(client.caller, request.header.code, data,
                                                     reply, request.header.transactionFlags());
    if (reply.dataSize() > kMaxParcelBytes) {
      status = kTooLarge;
      reply = Parcel();
    }
  }
  request.descriptors.clear();
  std::vector<UniqueFd> descriptors = reply.takeDescriptors();
  const FrameHeader header =
      makeFrameHeader(kReply, static_cast<uint32_t>(status), request.header.handle,
                      reply.dataSize(), descriptorCountFlags(descriptors.size()));
  return clients_.find(key)->send(header, reply.data(), std::move(descriptors));
}

}  // namespace tulkan
