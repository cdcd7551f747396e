#include "platform/channel.h"

#include "platform/status.h"

namespace tulkan {

Channel::Channel(UniqueFd socket) : socket_(std::move(socket)) {}

int32_t Channel::transact(uint32_t handle, uint32_t code, const Parcel& data, Parcel& reply,
                          uint32_t flags, UniqueFd* descriptor) {
  if (broken_) return fail(kDeadPeer, reply);
  if (data.dataSize() > kMaxParcelBytes) return fail(kTooLarge, reply);

  FrameHeader request;
  request.type = kRequest;
  request.code = code;
  request.flags = flags;
  request.handle = handle;
  request.size = static_cast<uint32_t>(data.dataSize());
  int32_t status = sendFrame(socket_.get(), request, data.data());
  if (status != kOk) {
    broken_ = true;
    return fail(status == kIoError ? kIoError : kDeadPeer, reply);
  }

  Frame frame;
  for (;;) {
    status = receiveFrame(socket_.get(), reader_, &frame);
    if (status != kOk) {
      broken_ = true;
      return fail(status, reply);
    }
    if (frame.header.type == kReply) break;
    if (frame.header.type == kConnection && frame.descriptor.valid()) {
      connections_.push_back(std::move(frame.descriptor));
      continue;
    }
    broken_ = true;
    return fail(kBadFrame, reply);
  }

  status = static_cast<int32_t>(frame.header.code);
  reply = Parcel(std::move(frame.data));
  reply.setTransactionStatus(status);
  if (descriptor != nullptr) *descriptor = std::move(frame.descriptor);
  return status;
}

std::vector<UniqueFd> Channel::takeConnections() {
  std::vector<UniqueFd> taken;
  taken.swap(connections_);
  return taken;
}

int32_t Channel::fail(int32_t status, Parcel& reply) {
  reply = Parcel();
  reply.setTransactionStatus(status);
  return status;
}

}  // namespace tulkan
