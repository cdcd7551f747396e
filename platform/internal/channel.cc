/*
 * Carries requests over a framed stream socket. transact() sends one request frame and reads
 * frames until its reply, send() writes a one-way frame, and receiveClients() drains connection
 * frames without waiting. All three share one FrameReader, so bytes buffered by one call are seen
 * by the next, and a connection frame read by any of them lands in clients_ for takeClients(). Any
 * failure that leaves the stream position unknown sets broken_, after which each call returns
 * kDeadPeer without touching the socket.
 */
#include "platform/internal/channel.h"

#include <poll.h>

#include <algorithm>

#include "platform/api/status.h"

namespace tulkan {

static_assert(kMaxFrameDescriptors == kMaxParcelDescriptors, "a frame carries one parcel's");

Channel::Channel(UniqueFd socket, std::chrono::milliseconds timeout)
    : socket_(std::move(socket)), timeout_(timeout) {}

int32_t Channel::transact(uint32_t handle, uint32_t code, const Parcel& data, Parcel& reply,
                          uint32_t flags, UniqueFd* descriptor) {
  if (broken_) return fail(kDeadPeer, reply);
  // Checks that fail before anything is written leave broken_ alone, since the stream still sits
  // at a frame boundary.
  if (data.dataSize() > kMaxParcelBytes) return fail(kTooLarge, reply);

  std::vector<int> descriptors;
  for (const UniqueFd& descriptor : data.descriptors()) {
    // A descriptor the caller read out of its own data is gone: the item naming it would name
    // another at the receiver.
    if (!descriptor.valid()) return fail(kBadFrame, reply);
    descriptors.push_back(descriptor.get());
  }
  // One deadline covers both the send and the wait for the reply, so a slow send shortens the time
  // left for the answer.
  const Deadline deadline = Deadline::after(timeout_);
  // Only the caller's flags within kTransactionFlagsMask pass, and the number of descriptors is
  // added into the flags for the receiver.
  const FrameHeader request =
      makeFrameHeader(kRequest, code, handle, data.dataSize(),
                      (flags & kTransactionFlagsMask) | descriptorCountFlags(descriptors.size()));
  const Status sent = sendFrame(socket_.get(), request, data.data(), deadline, descriptors);
  if (!sent.ok()) {
    broken_ = true;
    return fail(sent.code(), reply);
  }

  Frame frame;
  for (;;) {
    const Status received = receiveFrame(socket_.get(), reader_, &frame, deadline);
    if (!received.ok()) {
      broken_ = true;
      return fail(received.code(), reply);
    }
    if (frame.header.type == kReply) break;
    // Connection frames may arrive before the reply; they are kept, and the loop reads on under
    // the same deadline.
    if (frame.header.type == kConnection) {
      keepClient(frame);
      continue;
    }
    broken_ = true;
    return fail(kBadFrame, reply);
  }

  const auto status = static_cast<int32_t>(frame.header.code);
  // The first descriptor is moved out and the rest cleared before the parcel is built, so when the
  // caller asks for one, reply carries no descriptors at all.
  if (descriptor != nullptr && !frame.descriptors.empty()) {
    *descriptor = std::move(frame.descriptors.front());
    frame.descriptors.clear();
  }
  reply = Parcel(std::move(frame.data), std::move(frame.descriptors));
  reply.setTransactionStatus(status);
  return status;
}

int32_t Channel::send(uint32_t handle, uint32_t code, const Parcel& data, uint32_t flags) {
  if (broken_) return kDeadPeer;
  if (data.dataSize() > kMaxParcelBytes) return kTooLarge;
  const FrameHeader request = makeFrameHeader(kRequest, code, handle, data.dataSize(), flags);
  const Status sent = sendFrame(socket_.get(), request, data.data(), Deadline::after(timeout_));
  // A frame cut in the middle leaves the stream unusable.
  if (!sent.ok()) broken_ = true;
  return sent.code();
}

int32_t Channel::receiveClients() {
  if (broken_) return kDeadPeer;
  for (;;) {
    Frame frame;
    FrameReader::Result result;
    // Frames an earlier transact() already buffered are handled first, before the socket is read.
    while ((result = reader_.takeFrame(&frame)) == FrameReader::kFrameReady) {
      if (frame.header.type != kConnection) {
        broken_ = true;
        return kBadFrame;
      }
      keepClient(frame);
    }
    // Any result other than needing more bytes means the buffered bytes are not a valid frame.
    if (result != FrameReader::kNeedMore) {
      broken_ = true;
      return kBadFrame;
    }
    size_t received = 0;
    const Status status = reader_.receiveFrom(socket_.get(), &received);
    if (!status.ok()) {
      broken_ = true;
      return status.code();
    }
    // A read that brings nothing ends the drain; part of a frame may stay buffered for the next
    // call.
    if (received == 0) return kOk;
  }
}

bool Channel::peerClosed() const {
  pollfd watched{socket_.get(), POLLRDHUP, 0};
  // A zero timeout makes poll() only sample the current state.
  return ::poll(&watched, 1, 0) == 1 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

std::vector<ClientSocket> Channel::takeClients() {
  std::vector<ClientSocket> taken;
  taken.swap(clients_);
  return taken;
}

void Channel::keepClient(Frame& frame) {
  Parcel data(std::move(frame.data));
  // readCredentials consumes the start of the data, and the optional handle count and list follow
  // it.
  const Credentials caller = readCredentials(data);
  // A frame that ends after the credentials lets the client use every handle.
  std::optional<std::vector<uint32_t>> handles;
  const int32_t count = data.dataPosition() < data.dataSize() ? data.readInt32() : kEveryHandle;
  if (count != kEveryHandle) {
    handles.emplace();
    // The loop stops at the first read error, and the hasError() check below then drops the whole
    // frame.
    for (int32_t i = 0; i < count && !data.hasError(); ++i) {
      handles->push_back(static_cast<uint32_t>(data.readInt32()));
    }
    // Sorted so that ClientSocket::handles keeps the order its declaration promises.
    std::sort(handles->begin(), handles->end());
  }
  // Without its descriptor the frame announces nothing; without the caller's credentials the
  // client could not be told apart from any other caller, nor its handles known.
  if (frame.descriptors.size() != 1 || data.hasError() || count < kEveryHandle) return;
  clients_.push_back(
      ClientSocket{std::move(frame.descriptors.front()), caller, std::move(handles)});
}

int32_t Channel::fail(int32_t status, Parcel& reply) {
  // Whatever reply held before is discarded, so a failed call never hands back earlier bytes.
  reply = Parcel();
  reply.setTransactionStatus(status);
  return status;
}

}  // namespace tulkan
