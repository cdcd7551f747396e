#include "platform/service_host.h"

#include <errno.h>
#include <fcntl.h>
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

int32_t ServiceHost::registerService(const String16& name, const sp<HostedObject>& object) {
  if (object->handle_ == 0) {
    object->handle_ = static_cast<uint32_t>(objects_.size() + 1);
    objects_.emplace(object->handle_, object);
  }
  Parcel data;
  Parcel reply;
  data.writeString16(name);
  data.writeInt32(static_cast<int32_t>(object->handle_));
  const int32_t status = manager_.transact(kManagerHandle, kRegisterService, data, reply, 0);
  acceptConnections();
  return status;
}

int32_t ServiceHost::serve() {
  std::vector<pollfd> watched;
  for (;;) {
    acceptConnections();
    watched.assign(1, pollfd{manager_.socket(), POLLIN, 0});
    for (const auto& client : clients_) {
      const short events = static_cast<short>((client->output.full() ? 0 : POLLIN) |
                                              (client->output.empty() ? 0 : POLLOUT));
      watched.push_back({client->socket.get(), events, 0});
    }
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return kIoError;
    }
    // Clients first: the sockets of connections the manager announces are added next round.
    for (size_t i = watched.size() - 1; i > 0; --i) {
      if (watched[i].revents == 0) continue;
      if (!serveClient(*clients_[i - 1], watched[i].revents)) {
        clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i - 1));
      }
    }
    if (watched[0].revents == 0) continue;
    if (manager_.reader().receiveFrom(manager_.socket()) <= 0) return kDeadPeer;
    Frame frame;
    FrameReader::Result result;
    while ((result = manager_.reader().takeFrame(&frame)) == FrameReader::kFrameReady) {
      if (frame.header.type != kConnection || !frame.descriptor.valid()) return kBadFrame;
      addClient(std::move(frame.descriptor));
    }
    if (result != FrameReader::kNeedMore) return kBadFrame;
  }
}

void ServiceHost::acceptConnections() {
  for (UniqueFd& socket : manager_.takeConnections()) addClient(std::move(socket));
}

void ServiceHost::addClient(UniqueFd socket) {
  const int flags = ::fcntl(socket.get(), F_GETFL);
  if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) < 0) return;
  auto client = std::make_unique<Client>();
  client->socket = std::move(socket);
  clients_.push_back(std::move(client));
}

bool ServiceHost::serveClient(Client& client, short events) {
  if ((events & POLLOUT) && !client.output.flushTo(client.socket.get())) return false;
  if (events & (POLLIN | POLLHUP | POLLERR)) {
    const ssize_t received = client.reader.receiveFrom(client.socket.get());
    if (received == 0 || (received < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return false;
  }
  return answerRequests(client);
}

bool ServiceHost::answerRequests(Client& client) {
  Frame frame;
  while (!client.output.full()) {
    const FrameReader::Result result = client.reader.takeFrame(&frame);
    if (result == FrameReader::kNeedMore) break;
    if (result != FrameReader::kFrameReady || frame.header.type != kRequest) return false;
    int32_t status;
    const Parcel reply = answer(frame, &status);
    FrameHeader header;
    header.type = kReply;
    header.code = static_cast<uint32_t>(status);
    header.handle = frame.header.handle;
    header.size = static_cast<uint32_t>(reply.dataSize());
    client.output.pushFrame(header, reply.data(), UniqueFd());
  }
  return client.output.flushTo(client.socket.get());
}

Parcel ServiceHost::answer(Frame& request, int32_t* status) {
  Parcel reply;
  auto object = objects_.find(request.header.handle);
  if (object == objects_.end()) {
    *status = kNameNotFound;
    return reply;
  }
  Parcel data(std::move(request.data));
  *status =
      object->second->handleTransaction(request.header.code, data, reply, request.header.flags);
  if (reply.dataSize() > kMaxParcelBytes) {
    *status = kTooLarge;
    reply = Parcel();
  }
  return reply;
}

}  // namespace tulkan
