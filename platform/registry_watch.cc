/*
 * Opens a watch of the manager's names and reads its events. start() sends a kWatchNames request
 * and waits for a kReply with code kOk, both under one deadline. next() then reads one kEvent
 * frame per call. Once a call ends the watch, ended_ keeps that status and later calls to next()
 * return it without reading; a timeout does not end the watch.
 */
#include "platform/registry_watch.h"

#include "platform/parcel.h"
#include "platform/status.h"
#include "platform/transport.h"

namespace tulkan {

RegistryWatch::RegistryWatch(UniqueFd socket)
    : socket_(std::move(socket)), reader_(std::make_unique<FrameReader>(false)) {}

RegistryWatch::~RegistryWatch() = default;

std::unique_ptr<RegistryWatch> RegistryWatch::start(UniqueFd socket,
                                                    const std::optional<String16>& name,
                                                    std::chrono::milliseconds timeout) {
  if (!socket.valid()) return nullptr;
  Parcel data;
  data.writeOptionalString16(name);  // absent: every name
  FrameHeader request;
  request.type = kRequest;
  request.code = kWatchNames;
  request.size = static_cast<uint32_t>(data.dataSize());
  const Deadline deadline = Deadline::after(timeout);
  if (sendFrame(socket.get(), request, data.data(), -1, deadline) != kOk) return nullptr;
  // The watch owns the socket before the reply is read, so a failed start closes it.
  std::unique_ptr<RegistryWatch> watch(new RegistryWatch(std::move(socket)));
  Frame reply;
  if (receiveFrame(watch->socket_.get(), *watch->reader_, &reply, deadline) != kOk ||
      reply.header.type != kReply || reply.header.code != kOk) {
    return nullptr;
  }
  return watch;
}

int32_t RegistryWatch::next(const Deadline& deadline, Event* event) {
  if (ended_ != kOk) return ended_;
  Frame frame;
  const int32_t status = receiveFrame(socket_.get(), *reader_, &frame, deadline);
  if (status == kTimedOut) return status;
  // A transport error becomes kDeadPeer; other failures are kept as they are.
  if (status != kOk) return ended_ = status == kIoError ? kDeadPeer : status;
  if (frame.header.type != kEvent) return ended_ = kBadFrame;
  const auto kind = static_cast<RegistryEvent>(frame.header.code);
  // The manager dropping the watch ends it with kBusy.
  if (kind == kWatchDropped) return ended_ = kBusy;
  Parcel data(std::move(frame.data));
  event->kind = kind;
  // Cleared first, so that a kCurrentNamesSent event carries an empty name.
  event->name = String16();
  if (kind == kNameAdded || kind == kNameRemoved) {
    event->name = data.readString16();
    if (data.hasError()) return ended_ = kBadFrame;
  } else if (kind != kCurrentNamesSent) {
    return ended_ = kBadFrame;
  }
  return kOk;
}

}  // namespace tulkan
