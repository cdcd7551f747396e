/*
 * Helpers for tests that drive the wire protocol by hand: they connect raw sockets, build frame
 * bytes, write them directly, and wait on the peer's reads or hang-ups. Each wait is bounded by a
 * 10-second limit.
 */
#include "testing/raw_frames.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>

#include "platform/api/parcel.h"
#include "platform/internal/protocol.h"
#include "platform/internal/transport.h"

namespace tulkan::testing {

UniqueFd connectedTo(const std::string& path, const Deadline& deadline) {
  UniqueFd socket;
  // The status from connectToPath is dropped; callers only check whether the returned descriptor
  // is valid.
  if (!connectToPath(path, deadline, &socket).ok()) return UniqueFd();
  return socket;
}

std::string frameHeader(uint32_t type, uint32_t code, uint32_t size, uint32_t handle) {
  std::string bytes(kFrameHeaderBytes, '\0');
  // makeFrameHeader takes the handle before the size, the reverse of this function's parameter
  // order.
  encodeFrameHeader(makeFrameHeader(static_cast<FrameType>(type), code, handle, size),
                    reinterpret_cast<uint8_t*>(bytes.data()));
  return bytes;
}

std::string requestFrame(uint32_t code, const std::vector<uint8_t>& data) {
  return frameHeader(kRequest, code, static_cast<uint32_t>(data.size()))
      .append(data.begin(), data.end());
}

bool sendWithDescriptor(int socket, const FrameHeader& header, const uint8_t* data,
                        int descriptor) {
  OutputQueue queue;
  // The queue gets its own close-on-exec duplicate, so the caller keeps ownership of descriptor.
  queue.pushFrame(header, data, UniqueFd(::fcntl(descriptor, F_DUPFD_CLOEXEC, 0)));
  // The loop stops on a flush error or an empty queue; otherwise it waits for writability, and a
  // timeout or poll error fails the send.
  while (queue.flushTo(socket).ok() && !queue.empty()) {
    pollfd watched{socket, POLLOUT, 0};
    if (::poll(&watched, 1, 10000) != 1) return false;
  }
  return queue.empty();
}

bool sendAll(int socket, const std::string& bytes) {
  // A short write counts as failure, and MSG_NOSIGNAL turns a closed peer into an error instead of
  // SIGPIPE.
  return ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(bytes.size());
}

int32_t registerName(Channel& channel, const String16& name, int32_t handle) {
  Parcel data;
  Parcel reply;
  data.writeString16(name);
  data.writeInt32(handle);
  return channel.transact(0, kRegisterService, data, reply, 0);
}

bool closedByPeer(int socket) {
  pollfd watched{socket, POLLIN, 0};
  char buffer[4096];
  // The 10 seconds apply to each wait, not to the total, so a peer that keeps sending extends the
  // loop.
  while (::poll(&watched, 1, 10000) == 1) {
    const ssize_t got = ::recv(socket, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
    if (got < 0 && errno != EAGAIN && errno != EINTR) return false;
  }
  return false;
}

bool awaitUnreadBytes(int socket, size_t bytes) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int queued = 0;
  // SIOCINQ counts queued bytes without consuming them; if the ioctl fails, the last count decides
  // the result.
  while (::ioctl(socket, SIOCINQ, &queued) == 0 && static_cast<size_t>(queued) < bytes) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::sched_yield();
  }
  return static_cast<size_t>(queued) >= bytes;
}

}  // namespace tulkan::testing
