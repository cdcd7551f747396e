/*
 * Moves frames over Unix stream sockets. FrameReader keeps received bytes in one buffer between
 * start_ and end_ and passed descriptors in arrival order; takeFrame cuts whole frames off the
 * front and gives each descriptor-carrying frame the oldest pending descriptor. OutputQueue
 * gathers outgoing frames into chunks, and flushTo writes them without blocking through sendParts.
 * sendFrame and receiveFrame are the blocking forms, looping until a whole frame is written or
 * read.
 */
#include "platform/transport.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>

#include "platform/status.h"

namespace tulkan {
namespace {

constexpr size_t kReceiveChunk = 16384;
constexpr size_t kMaxDescriptorsPerMessage = 8;

}  // namespace

FrameReader::FrameReader(bool acceptDescriptors) : acceptDescriptors_(acceptDescriptors) {}

ssize_t FrameReader::receiveFrom(int socket) {
  // Once everything received has been taken, rewinding to 0 lets the next receive reuse the buffer
  // from its start without a memmove.
  if (start_ == end_) start_ = end_ = 0;
  // Room for the rest of the frame being read, or for a chunk.
  size_t wanted = kReceiveChunk;
  const size_t available = end_ - start_;
  FrameHeader header;
  // With a header in but its body not, room is made for the whole rest at once: a 100000-byte
  // frame with 20000 bytes available wants kFrameHeaderBytes + 80000 rather than 16384.
  if (available >= kFrameHeaderBytes && decodeFrameHeader(&buffer_[start_], &header) &&
      available < kFrameHeaderBytes + header.size) {
    wanted = std::max(wanted, kFrameHeaderBytes + header.size - available);
  }
  if (buffer_.size() - end_ < wanted) {
    // Compacting the untaken bytes to the front first, and growing only if that is still short,
    // keeps the buffer near the pending bytes plus wanted.
    if (start_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (buffer_.size() - end_ < wanted) buffer_.resize(end_ + wanted);
  }

  iovec part{buffer_.data() + end_, buffer_.size() - end_};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptorsPerMessage)];
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t received;
  do {
    received = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  } while (received < 0 && errno == EINTR);
  if (received < 0) return received;

  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    // Each descriptor is owned by a UniqueFd at once, so one that a reader refusing descriptors
    // does not keep is closed when owned leaves scope.
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      UniqueFd owned(fd);
      if (acceptDescriptors_) descriptors_.push_back(std::move(owned));
    }
  }
  end_ += static_cast<size_t>(received);
  return received;
}

FrameReader::Result FrameReader::takeFrame(Frame* frame) {
  const size_t available = end_ - start_;
  if (available < kFrameHeaderBytes) return kNeedMore;
  FrameHeader header;
  if (!decodeFrameHeader(&buffer_[start_], &header)) {
    // A size above kMaxParcelBytes is reported as oversized and any other decode failure as
    // malformed; nothing is consumed, so calling again gives the same result.
    return header.size > kMaxParcelBytes ? kOversized : kMalformed;
  }
  if (available < kFrameHeaderBytes + header.size) return kNeedMore;
  if (header.carriesDescriptor()) {
    // sendParts attaches a frame's descriptor to its first byte, so it has arrived by the time the
    // whole frame has; none pending means the frame is malformed.
    if (descriptors_.empty()) return kMalformed;
    frame->descriptor = std::move(descriptors_.front());
    descriptors_.pop_front();
  } else {
    // Clears a descriptor left in *frame by an earlier take, so a reused Frame never carries a
    // stale one.
    frame->descriptor.reset();
  }
  frame->header = header;
  const uint8_t* data = &buffer_[start_ + kFrameHeaderBytes];
  frame->data.assign(data, data + header.size);
  start_ += kFrameHeaderBytes + header.size;
  // The buffer is released only when it is fully taken and has grown past 4 chunks (65536 bytes);
  // a smaller one is kept for the next receive.
  if (start_ == end_ && buffer_.size() > 4 * kReceiveChunk) {
    // A large frame is done with: give its memory back.
    std::vector<uint8_t>().swap(buffer_);
    start_ = end_ = 0;
  }
  return kFrameReady;
}

void OutputQueue::pushFrame(const FrameHeader& header, const uint8_t* data, UniqueFd descriptor) {
  // A descriptor starts a new chunk so that it goes with its frame's first byte; frames without
  // one join the last chunk and share sendmsg calls.
  if (chunks_.empty() || descriptor.valid()) {
    chunks_.emplace_back();
    chunks_.back().descriptor = std::move(descriptor);
  }
  std::vector<uint8_t>& bytes = chunks_.back().bytes;
  const size_t at = bytes.size();
  bytes.resize(at + kFrameHeaderBytes);
  encodeFrameHeader(header, &bytes[at]);
  bytes.insert(bytes.end(), data, data + header.size);
  queuedBytes_ += kFrameHeaderBytes + header.size;
}

bool OutputQueue::flushTo(int socket) {
  while (!chunks_.empty()) {
    Chunk& chunk = chunks_.front();
    iovec part{chunk.bytes.data() + chunk.sent, chunk.bytes.size() - chunk.sent};
    // After a partial write the descriptor has already gone with the earlier bytes, so it is
    // attached only while nothing of the chunk is sent.
    const int descriptor = chunk.sent == 0 ? chunk.descriptor.get() : -1;
    const ssize_t sent = sendParts(socket, &part, 1, descriptor, false);
    // EAGAIN means the socket is full: the rest stays queued and true tells the caller to wait for
    // writability; any other error means the peer is gone.
    if (sent < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    chunk.sent += static_cast<size_t>(sent);
    queuedBytes_ -= static_cast<size_t>(sent);
    if (chunk.sent == chunk.bytes.size()) chunks_.pop_front();
  }
  return true;
}

ssize_t sendParts(int socket, const iovec* parts, int count, int descriptor, bool wait) {
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(parts);
  message.msg_iovlen = static_cast<size_t>(count);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (descriptor >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &descriptor, sizeof descriptor);
  }
  // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE, and MSG_DONTWAIT
  // keeps the call from blocking even on a blocking socket.
  const int flags = MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT);
  ssize_t sent;
  do {
    sent = ::sendmsg(socket, &message, flags);
  } while (sent < 0 && errno == EINTR);
  return sent;
}

int32_t sendFrame(int socket, const FrameHeader& header, const uint8_t* data, int descriptor) {
  uint8_t head[kFrameHeaderBytes];
  encodeFrameHeader(header, head);
  iovec parts[2] = {{head, sizeof head}, {const_cast<uint8_t*>(data), header.size}};
  int first = 0;
  while (first < 2) {
    const ssize_t sent = sendParts(socket, &parts[first], 2 - first, descriptor, true);
    if (sent < 0) return errno == EPIPE || errno == ECONNRESET ? kDeadPeer : kIoError;
    // The descriptor went with the first sendmsg; clearing it keeps writes after a partial one
    // from sending it again.
    descriptor = -1;
    auto left = static_cast<size_t>(sent);
    while (first < 2 && left >= parts[first].iov_len) left -= parts[first++].iov_len;
    if (first < 2) {
      parts[first].iov_base = static_cast<uint8_t*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
  return kOk;
}

int32_t receiveFrame(int socket, FrameReader& reader, Frame* frame) {
  for (;;) {
    switch (reader.takeFrame(frame)) {
      case FrameReader::kFrameReady:
        return kOk;
      case FrameReader::kMalformed:
        return kBadFrame;
      case FrameReader::kOversized:
        return kTooLarge;
      case FrameReader::kNeedMore:
        break;
    }
    const ssize_t received = reader.receiveFrom(socket);
    // A zero-byte receive means the peer closed the stream; a reset also counts as a dead peer,
    // and any other error is an I/O error.
    if (received == 0) return kDeadPeer;
    if (received < 0) return errno == ECONNRESET ? kDeadPeer : kIoError;
  }
}

UniqueFd connectToPath(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL copied next, so an empty or too long path gives an
  // invalid descriptor rather than a cut-off address.
  if (path.empty() || path.size() >= sizeof address.sun_path) return UniqueFd();
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return UniqueFd();
  int result;
  do {
    result = ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (result < 0 && errno == EINTR);
  if (result < 0) return UniqueFd();
  return socket;
}

}  // namespace tulkan
