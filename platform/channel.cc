/*
 * Runs blocking request and reply transactions over one socket, keeping the connection frames the
 * peer announces in between. A failed send or receive, or a frame of an unexpected type, sets
 * broken_, and every later call then fails at once with kDeadPeer. One reader_ buffers the
 * incoming bytes for both transact and receiveConnections, so a frame one of them receives is seen
 * by the other.
 */
#include "platform/channel.h"

#include <errno.h>
#include <poll.h>

#include "platform/status.h"

namespace tulkan {

Channel::Channel(UniqueFd socket, std::chrono::milliseconds timeout)
    : socket_(std::move(socket)), timeout_(timeout) {}

int32_t Channel::transact(uint32_t handle, uint32_t code, const Parcel& data, Parcel& reply,
                          uint32_t flags, UniqueFd* descriptor) {
  // A channel broken by any earlier failure is not used again.
  if (broken_) return fail(kDeadPeer, reply);
  if (data.dataSize() > kMaxParcelBytes) return fail(kTooLarge, reply);

  // One deadline covers both sending the request and waiting for the reply, so timeout_ bounds the
  // whole transaction.
  const Deadline deadline = Deadline::after(timeout_);
  FrameHeader request;
  request.type = kRequest;
  request.code = code;
  request.flags = flags;
  request.handle = handle;
  request.size = static_cast<uint32_t>(data.dataSize());
  int32_t status = sendFrame(socket_.get(), request, data.data(), -1, deadline);
  if (status != kOk) {
    broken_ = true;
    // Only kIoError and kTimedOut from sending are passed on; any other send failure is reported
    // as kDeadPeer.
    return fail(status == kIoError || status == kTimedOut ? status : kDeadPeer, reply);
  }

  Frame frame;
  for (;;) {
    status = receiveFrame(socket_.get(), reader_, &frame, deadline);
    if (status != kOk) {
      broken_ = true;
      return fail(status, reply);
    }
    if (frame.header.type == kReply) break;
    // Connection frames that arrive before the reply are kept, and the wait for the reply goes on.
    if (frame.header.type == kConnection) {
      keepConnection(frame);
      continue;
    }
    broken_ = true;
    return fail(kBadFrame, reply);
  }

  // The reply frame's code field carries the status the service answered with.
  status = static_cast<int32_t>(frame.header.code);
  reply = Parcel(std::move(frame.data));
  reply.setTransactionStatus(status);
  if (descriptor != nullptr) *descriptor = std::move(frame.descriptor);
  return status;
}

int32_t Channel::receiveConnections() {
  if (broken_) return kDeadPeer;
  for (;;) {
    Frame frame;
    FrameReader::Result result;
    // Frames already in the reader are handled before any more bytes are read.
    while ((result = reader_.takeFrame(&frame)) == FrameReader::kFrameReady) {
      if (frame.header.type != kConnection) {
        broken_ = true;
        return kBadFrame;
      }
      keepConnection(frame);
    }
    if (result != FrameReader::kNeedMore) {
      broken_ = true;
      return kBadFrame;
    }
    const ssize_t received = reader_.receiveFrom(socket_.get());
    if (received > 0) continue;
    // EAGAIN or EWOULDBLOCK means everything the peer has sent so far is taken, so this ends with
    // kOk.
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kOk;
    broken_ = true;
    // Receiving 0 bytes means the peer closed the socket.
    return received == 0 || errno == ECONNRESET ? kDeadPeer : kIoError;
  }
}

bool Channel::peerClosed() const {
  pollfd watched{socket_.get(), POLLRDHUP, 0};
  // A zero timeout makes poll only check the socket's state, never wait.
  return ::poll(&watched, 1, 0) == 1 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

std::vector<AnnouncedConnection> Channel::takeConnections() {
  std::vector<AnnouncedConnection> taken;
  // The swap leaves connections_ empty, so each announced connection is handed out once.
  taken.swap(connections_);
  return taken;
}

void Channel::keepConnection(Frame& frame) {
  Parcel data(std::move(frame.data));
  const Credentials caller = readCredentials(data);
  // Without its descriptor the frame announces nothing; without the caller's credentials the
  // connection could not be told apart from any other caller's.
  if (!frame.descriptor.valid() || data.hasError()) return;
  connections_.push_back(AnnouncedConnection{std::move(frame.descriptor), caller});
}

int32_t Channel::fail(int32_t status, Parcel& reply) {
  // The reply is replaced by an empty parcel, so a failed call never leaves earlier data in it.
  reply = Parcel();
  reply.setTransactionStatus(status);
  return status;
}

}  // namespace tulkan
