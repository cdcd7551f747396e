#include "testing/raw_frames.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include "platform/protocol.h"
#include "platform/transport.h"

namespace tulkan::testing {

UniqueFd connectedTo(const std::string& path, const Deadline& deadline) {
  UniqueFd socket;
  if (!connectToPath(path, deadline, &socket).ok()) return UniqueFd();
  return socket;
}

std::string frameHeader(uint32_t type, uint32_t code, uint32_t size, uint32_t handle) {
  std::string bytes(kFrameHeaderBytes, '\0');
  encodeFrameHeader(FrameHeader{type, code, 0, handle, size},
                    reinterpret_cast<uint8_t*>(bytes.data()));
  return bytes;
}

bool closedByPeer(int socket) {
  pollfd watched{socket, POLLIN, 0};
  char buffer[4096];
  while (::poll(&watched, 1, 10000) == 1) {
    const ssize_t got = ::recv(socket, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
    if (got < 0 && errno != EAGAIN && errno != EINTR) return false;
  }
  return false;
}

}  // namespace tulkan::testing
