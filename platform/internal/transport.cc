#include "platform/internal/transport.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>

#include "platform/api/status.h"

namespace tulkan {
namespace {

// The most a reader takes from a socket at once.
constexpr size_t kReceiveChunk = 65536;
// The most bytes small frames queued together take in one chunk.
constexpr size_t kSharedChunkBytes = 64 * 1024;
// Room for the descriptors one read may bring: one more than a frame carries, so that a sender of
// too many is seen as such.
constexpr size_t kMaxDescriptorsPerMessage = kMaxFrameDescriptors + 1;
// Reads with descriptors not yet matched to a frame. Our senders attach a frame's descriptors to
// its first byte and the receiver takes frames as they come, so a few at most are ever pending.
constexpr size_t kMaxPendingArrivals = 8;

// Waits until socket is ready for events (POLLIN, POLLOUT) or the deadline passes. Succeeds when
// it is ready or the peer hung up (the next read or write tells); fails with kTimedOut, or with
// poll()'s error.
Status waitUntilReady(int socket, short events, const Deadline& deadline) {
  pollfd watched{socket, events, 0};
  for (;;) {
    const int ready = ::poll(&watched, 1, deadline.remainingMs());
    if (ready > 0) return Status();
    if (ready == 0) return Status(kTimedOut, "no answer in time");
    if (errno != EINTR) return Status::fromErrno("cannot wait for the socket");
  }
}

// The failure of a send or receive that set errno: kDeadPeer when the peer is gone, else kIoError,
// the message ending with the system's text.
Status socketFailure(const char* what) {
  const int error = errno;
  return Status(statusFromErrno(error) == kDeadPeer ? kDeadPeer : kIoError,
                std::string(what) + ": " + std::strerror(error));
}

// Sends parts with sendmsg without waiting, the descriptors (count of them, at most
// kMaxFrameDescriptors) attached to the first byte. Never raises SIGPIPE. Returns what sendmsg
// returns.
ssize_t sendParts(int socket, const iovec* parts, int count, const int* descriptors,
                  size_t descriptorCount) {
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(parts);
  message.msg_iovlen = static_cast<size_t>(count);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFrameDescriptors)];
  if (descriptorCount > 0) {
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(sizeof(int) * descriptorCount);
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * descriptorCount);
    std::memcpy(CMSG_DATA(c), descriptors, sizeof(int) * descriptorCount);
  }
  const int flags = MSG_NOSIGNAL | MSG_DONTWAIT;
  ssize_t sent;
  do {
    sent = ::sendmsg(socket, &message, flags);
  } while (sent < 0 && errno == EINTR);
  return sent;
}

}  // namespace

FrameReader::FrameReader(bool acceptDescriptors, size_t maxFrameBytes)
    : acceptDescriptors_(acceptDescriptors), maxFrameBytes_(maxFrameBytes) {}

Status FrameReader::receiveFrom(int socket, size_t* received) {
  // Received into the stack first, then kept: the buffer grows only by what arrived.
  uint8_t chunk[kReceiveChunk];
  iovec part{chunk, std::min(sizeof chunk, kFrameHeaderBytes + maxFrameBytes_)};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptorsPerMessage)];
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t count;
  do {
    count = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  } while (count < 0 && errno == EINTR);
  *received = 0;
  if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Status();
  if (count < 0) return socketFailure("cannot receive");
  if (count == 0) return Status(kDeadPeer, "the peer closed the connection");

  const uint64_t from = taken_ + (buffer_.size() - start_);
  Arrival arrival{from, from + static_cast<uint64_t>(count), 0, false, {}};
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      UniqueFd owned(fd);
      ++arrival.count;
      if (acceptDescriptors_) arrival.descriptors.push_back(std::move(owned));
    }
  }
  // Descriptors the kernel could not hand over (MSG_CTRUNC) are recorded as lost, so that the
  // frame they came with is known to have fewer.
  arrival.lost = (message.msg_flags & MSG_CTRUNC) != 0;
  if (arrival.count > 0 || arrival.lost) arrivals_.push_back(std::move(arrival));
  buffer_.insert(buffer_.end(), chunk, chunk + count);
  *received = static_cast<size_t>(count);
  return Status();
}

FrameReader::Result FrameReader::takeFrame(Frame* frame) {
  if (arrivals_.size() > kMaxPendingArrivals) return kMalformed;
  const size_t available = buffer_.size() - start_;
  if (available < kFrameHeaderBytes) return kNeedMore;
  FrameHeader header;
  if (!decodeFrameHeader(&buffer_[start_], &header)) {
    return header.size > kMaxParcelBytes ? kOversized : kMalformed;
  }
  if (header.size > maxFrameBytes_) return kOversized;
  if (available < kFrameHeaderBytes + header.size) return kNeedMore;

  // A read whose bytes all came before this frame brought descriptors for none: only a lost
  // one leaves nothing behind.
  while (!arrivals_.empty() && arrivals_.front().to <= taken_) {
    if (arrivals_.front().count > 0) return kMalformed;
    arrivals_.pop_front();
  }
  frame->descriptors.clear();
  const size_t announced = header.descriptorCount();
  if (announced > 0) {
    if (!acceptDescriptors_ || arrivals_.empty() || arrivals_.front().from > taken_) {
      return kMalformed;
    }
    Arrival& arrival = arrivals_.front();
    // Too many never fit the frame; too few are a fault of the sender unless the kernel lost
    // them on the way here.
    if (arrival.count > announced || (arrival.count < announced && !arrival.lost)) {
      return kMalformed;
    }
    frame->descriptors = std::move(arrival.descriptors);
    arrivals_.pop_front();
  }
  const uint64_t end = taken_ + kFrameHeaderBytes + header.size;
  // A read that ends within this frame and brought descriptors nobody took: they came with a
  // frame that did not announce them.
  while (!arrivals_.empty() && arrivals_.front().to <= end) {
    if (arrivals_.front().count > 0) {
      frame->descriptors.clear();
      return kMalformed;
    }
    arrivals_.pop_front();
  }
  frame->header = header;
  const uint8_t* data = &buffer_[start_ + kFrameHeaderBytes];
  frame->data.assign(data, data + header.size);
  start_ += kFrameHeaderBytes + header.size;
  taken_ += kFrameHeaderBytes + header.size;
  if (start_ == buffer_.size()) {
    // An idle peer holds nothing: thousands of them cost only their sockets.
    start_ = 0;
    std::vector<uint8_t>().swap(buffer_);
  } else if (start_ >= buffer_.size() / 2) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  return kFrameReady;
}

bool FrameReader::holdsWholeFrame() const {
  const size_t available = buffer_.size() - start_;
  if (available < kFrameHeaderBytes) return false;
  FrameHeader header;
  if (!decodeFrameHeader(&buffer_[start_], &header) || header.size > maxFrameBytes_) return true;
  return available >= kFrameHeaderBytes + header.size;
}

void OutputQueue::pushFrame(const FrameHeader& header, const uint8_t* data,
                            std::vector<UniqueFd> descriptors) {
  const size_t frameBytes = kFrameHeaderBytes + header.size;
  // Small frames share a chunk, so that many go in one write. A frame that would take a chunk past
  // kSharedChunkBytes, or that comes after bytes of it were written, starts a chunk sized to it:
  // the memory the queue holds stays close to the bytes it queues.
  if (chunks_.empty() || !descriptors.empty() || chunks_.back().sent > 0 ||
      chunks_.back().bytes.size() + frameBytes > kSharedChunkBytes) {
    chunks_.emplace_back();
    queuedDescriptors_ += descriptors.size();
    chunks_.back().descriptors = std::move(descriptors);
  }
  std::vector<uint8_t>& bytes = chunks_.back().bytes;
  const size_t heldBefore = bytes.capacity();
  if (bytes.empty()) bytes.reserve(frameBytes);
  const size_t at = bytes.size();
  bytes.resize(at + kFrameHeaderBytes);
  encodeFrameHeader(header, &bytes[at]);
  bytes.insert(bytes.end(), data, data + header.size);
  queuedBytes_ += frameBytes;
  heldBytes_ += bytes.capacity() - heldBefore;
}

void OutputQueue::pushFrame(const FrameHeader& header, const uint8_t* data, UniqueFd descriptor) {
  std::vector<UniqueFd> descriptors;
  if (descriptor.valid()) descriptors.push_back(std::move(descriptor));
  pushFrame(header, data, std::move(descriptors));
}

Status OutputQueue::flushTo(int socket) {
  while (!chunks_.empty()) {
    Chunk& chunk = chunks_.front();
    iovec part{chunk.bytes.data() + chunk.sent, chunk.bytes.size() - chunk.sent};
    int descriptors[kMaxFrameDescriptors];
    const size_t attached = std::min(chunk.descriptors.size(), kMaxFrameDescriptors);
    for (size_t i = 0; i < attached; ++i) descriptors[i] = chunk.descriptors[i].get();
    const ssize_t sent = sendParts(socket, &part, 1, descriptors, chunk.sent == 0 ? attached : 0);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Status();
    if (sent < 0) return socketFailure("cannot send");
    if (chunk.sent == 0 && !chunk.descriptors.empty()) {
      queuedDescriptors_ -= chunk.descriptors.size();
      chunk.descriptors.clear();
    }
    chunk.sent += static_cast<size_t>(sent);
    queuedBytes_ -= static_cast<size_t>(sent);
    if (chunk.sent == chunk.bytes.size()) {
      heldBytes_ -= chunk.bytes.capacity();
      chunks_.pop_front();
    }
  }
  return Status();
}

Status sendFrame(int socket, const FrameHeader& header, const uint8_t* data,
                 const Deadline& deadline, const std::vector<int>& descriptors) {
  if (descriptors.size() > kMaxFrameDescriptors) {
    return Status(kTooLarge, "cannot send " + std::to_string(descriptors.size()) +
                                 " descriptors with one frame");
  }
  uint8_t head[kFrameHeaderBytes];
  encodeFrameHeader(header, head);
  iovec parts[2] = {{head, sizeof head}, {const_cast<uint8_t*>(data), header.size}};
  int first = 0;
  bool attached = false;  // the descriptors go with the first byte sent
  while (first < 2) {
    const ssize_t sent = sendParts(socket, &parts[first], 2 - first, descriptors.data(),
                                   attached ? 0 : descriptors.size());
    if (sent < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) return socketFailure("cannot send");
      const Status ready = waitUntilReady(socket, POLLOUT, deadline);
      if (!ready.ok()) return ready;
      continue;
    }
    attached = true;
    auto left = static_cast<size_t>(sent);
    while (first < 2 && left >= parts[first].iov_len) left -= parts[first++].iov_len;
    if (first < 2) {
      parts[first].iov_base = static_cast<uint8_t*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
  return Status();
}

Status receiveFrame(int socket, FrameReader& reader, Frame* frame, const Deadline& deadline) {
  for (;;) {
    switch (reader.takeFrame(frame)) {
      case FrameReader::kFrameReady:
        return Status();
      case FrameReader::kMalformed:
        return Status(kBadFrame, "the peer sent a malformed frame");
      case FrameReader::kOversized:
        return Status(kTooLarge, "the peer sent a frame above the size limit");
      case FrameReader::kNeedMore:
        break;
    }
    size_t received = 0;
    const Status status = reader.receiveFrom(socket, &received);
    if (!status.ok()) return status;
    if (received > 0) continue;
    const Status ready = waitUntilReady(socket, POLLIN, deadline);
    if (!ready.ok()) return ready;
  }
}

Status connectToPath(const std::string& path, const Deadline& deadline, UniqueFd* socket) {
  const std::string what = "cannot connect to " + path;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    return Status(kInvalidName, what + ": the path is empty or too long for a socket");
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  UniqueFd made(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!made.valid()) return Status::fromErrno(what);
  // A listener whose queue is full makes connect wait; the send timeout bounds that wait.
  const int waitMs = deadline.remainingMs();
  if (waitMs >= 0) {
    // A zero timeout would mean none at all.
    const int ms = waitMs > 0 ? waitMs : 1;
    const timeval limit{ms / 1000, (ms % 1000) * 1000};
    if (::setsockopt(made.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) < 0) {
      return Status::fromErrno(what);
    }
  }
  int result;
  do {
    result = ::connect(made.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (result < 0 && errno == EINTR);
  if (result < 0) return Status::fromErrno(what);
  *socket = std::move(made);
  return Status();
}

}  // namespace tulkan
