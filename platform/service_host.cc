#include "platform/service_host.h"

#include <errno.h>
#include <poll.h>

#include "platform/protocol.h"
#include "platform/service_manager.h"
#include "platform/status.h"

namespace tulkan {
namespace {

constexpr uint32_t kManagerHandle = 0;

}  // namespace

std::unique_ptr<ServiceHost> ServiceHost::connect() {
  UniqueFd socket = connectToPath(serviceManagerPath());
  if (!socket.valid()) return nullptr;
  return std::make_unique<ServiceHost>(std::move(socket));
}

ServiceHost::ServiceHost(UniqueFd managerSocket) : manager_(std::move(managerSocket)) {}

int32_t ServiceHost::addService(const String16& name, const sp<HostedObject>& object) {
  if (object->handle_ == 0) {
    object->handle_ = static_cast<uint32_t>(objects_.size() + 1);
    objects_.emplace(object->handle_, object);
  }
  Parcel data;
  Parcel reply;
  data.writeString16(name);
  data.writeInt32(static_cast<int32_t>(object->handle_));
  const int32_t status = manager_.transact(kManagerHandle, kAddService, data, reply, 0);
  acceptConnections();
  return status;
}

int32_t ServiceHost::serve() {
  std::vector<pollfd> watched;
  for (;;) {
    acceptConnections();
    watched.assign(1, pollfd{manager_.socket(), POLLIN, 0});
    for (const auto& client : clients_) watched.push_back({client->socket.get(), POLLIN, 0});
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return kIoError;
    }
    // Clients first: the sockets of connections the manager announces are added next round.
    for (size_t i = watched.size() - 1; i > 0; --i) {
      if (watched[i].revents == 0) continue;
      if (!serveClient(*clients_[i - 1])) clients_.erase(clients_.begin() + (i - 1));
    }
    if (watched[0].revents == 0) continue;
    if (manager_.reader().receiveFrom(manager_.socket()) <= 0) return kDeadPeer;
    Frame frame;
    FrameReader::Result result;
    while ((result = manager_.reader().takeFrame(&frame)) == FrameReader::kFrameReady) {
      if (frame.header.type != kConnection || !frame.descriptor.valid()) return kBadFrame;
      clients_.push_back(std::make_unique<Client>(Client{std::move(frame.descriptor)}));
    }
    if (result != FrameReader::kNeedMore) return kBadFrame;
  }
}

void ServiceHost::acceptConnections() {
  for (UniqueFd& socket : manager_.takeConnections()) {
    clients_.push_back(std::make_unique<Client>(Client{std::move(socket)}));
  }
}

bool ServiceHost::serveClient(Client& client) {
  if (client.reader.receiveFrom(client.socket.get()) <= 0) return false;
  Frame frame;
  FrameReader::Result result;
  while ((result = client.reader.takeFrame(&frame)) == FrameReader::kFrameReady) {
    if (frame.header.type != kRequest) return false;
    Parcel reply;
    int32_t status = kNameNotFound;
    auto object = objects_.find(frame.header.handle);
    if (object != objects_.end()) {
      Parcel data(std::move(frame.data));
      status =
          object->second->handleTransaction(frame.header.code, data, reply, frame.header.flags);
    }
    if (reply.dataSize() > kMaxParcelBytes) {
      status = kTooLarge;
      reply = Parcel();
    }
    FrameHeader answer;
    answer.type = kReply;
    answer.code = static_cast<uint32_t>(status);
    answer.handle = frame.header.handle;
    answer.size = static_cast<uint32_t>(reply.dataSize());
    if (sendFrame(client.socket.get(), answer, reply.data()) != kOk) return false;
  }
  return result == FrameReader::kNeedMore;
}

}  // namespace tulkan
