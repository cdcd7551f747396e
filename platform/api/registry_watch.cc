/*
 * Starts a watch by sending the manager a name-watch request and checking its reply, then turns
 * each later event frame into an Event. Every frame goes through the watch's own socket and frame
 * reader; any failure of next() other than a timeout is kept in ended_ and returned from then on
 * without reading.
 */
#include "platform/api/registry_watch.h"

#include "platform/api/parcel.h"
#include "platform/api/status.h"
#include "platform/internal/transport.h"

namespace tulkan {

RegistryWatch::RegistryWatch(UniqueFd socket)
    : socket_(std::move(socket)), reader_(std::make_unique<FrameReader>(false)) {}

RegistryWatch::~RegistryWatch() = default;

int32_t RegistryWatch::start(UniqueFd socket, const std::optional<String16>& name,
                             std::chrono::milliseconds timeout,
                             std::unique_ptr<RegistryWatch>* watch) {
  Parcel data;
  data.writeOptionalString16(name);  // absent: every name
  const FrameHeader request =
      makeFrameHeader(kRequest, kWatchNames, kManagerHandle, data.dataSize());
  const Deadline deadline = Deadline::after(timeout);
  const Status sent = sendFrame(socket.get(), request, data.data(), deadline);
  if (!sent.ok()) return sent.code();
  // The watch is made before the reply is read, so the reply is read through the same frame reader
  // that next() later uses.
  std::unique_ptr<RegistryWatch> started(new RegistryWatch(std::move(socket)));
  Frame reply;
  const Status received = receiveFrame(started->socket_.get(), *started->reader_, &reply, deadline);
  if (!received.ok()) return received.code();
  if (reply.header.type != kReply) return kBadFrame;
  // Any other reply code is the manager's refusal, returned as the status; *watch is set only on
  // success.
  if (reply.header.code != kOk) return static_cast<int32_t>(reply.header.code);
  *watch = std::move(started);
  return kOk;
}

int32_t RegistryWatch::next(const Deadline& deadline, Event* event) {
  if (ended_ != kOk) return ended_;
  Frame frame;
  const int32_t status = receiveFrame(socket_.get(), *reader_, &frame, deadline).code();
  if (status == kTimedOut) return status;
  // A connection that failed otherwise is one the manager is gone from.
  if (status != kOk) return ended_ = status == kIoError ? kDeadPeer : status;
  if (frame.header.type != kEvent) return ended_ = kBadFrame;
  Parcel data(std::move(frame.data));
  // Cleared first so that a kCurrentNamesSent event carries an empty name.
  event->name = String16();
  switch (frame.header.code) {
    case kNameAdded:
    case kNameRemoved:
      event->kind = frame.header.code == kNameAdded ? Event::kAdded : Event::kRemoved;
      event->name = data.readString16();
      return data.hasError() ? ended_ = kBadFrame : kOk;
    case kCurrentNamesSent:
      event->kind = Event::kCurrentNamesSent;
      return kOk;
    case kWatchDropped:
      return ended_ = kDropped;
  }
  return ended_ = kBadFrame;
}

}  // namespace tulkan
