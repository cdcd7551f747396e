#include "platform/service_host.h"

#include <unistd.h>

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
    : manager_(std::move(managerSocket), managerTimeout),
      limits_(limits),
      budget_(limits.maxBufferedBytes) {}

int32_t ServiceHost::registerService(const String16& name, const sp<HostedObject>& object) {
  if (object->handle_ == 0) {
    object->handle_ = static_cast<uint32_t>(objects_.size() + 1);
    objects_.emplace(object->handle_, object);
  }
  Parcel data;
  Parcel reply;
  data.writeString16(name);
  data.writeInt32(static_cast<int32_t>(object->handle_));
  return manager_.transact(kManagerHandle, kRegisterService, data, reply, 0);
}

int32_t ServiceHost::serve() {
  if (poller_.open() != kOk || poller_.add(manager_.socket(), kManagerKey, true, false) != kOk) {
    return kIoError;
  }
  acceptClients();
  std::vector<Poller::Event> events;
  for (;;) {
    if (poller_.wait(-1, &events) != kOk) return kIoError;
    for (const Poller::Event& event : events) {
      if (event.key != kManagerKey) {
        serveClient(event);
        continue;
      }
      if (manager_.receiveConnections() != kOk) return kDeadPeer;
      acceptClients();
    }
    // Clients held back while the budget was spent may go on.
    if (budget_.takeFreed()) {
      std::vector<uint64_t> keys;
      for (const auto& [key, client] : clients_) keys.push_back(key);
      for (uint64_t key : keys) serveClient(Poller::Event{key});
    }
  }
}

void ServiceHost::acceptClients() {
  for (AnnouncedConnection& connection : manager_.takeConnections()) {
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
