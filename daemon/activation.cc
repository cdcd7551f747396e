#include "daemon/activation.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace tulkan {
namespace {

constexpr int kFirstHandedFd = 3;

// The variable's value as a whole decimal number above 0, or 0 when it is anything else.
long positiveNumber(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  return errno == 0 && *end == '\0' && value > 0 ? value : 0;
}

bool isListeningUnixStream(int fd) {
  int type = 0;
  int listening = 0;
  sockaddr_storage address{};
  socklen_t typeSize = sizeof type;
  socklen_t listeningSize = sizeof listening;
  socklen_t addressSize = sizeof address;
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeSize) == 0 && type == SOCK_STREAM &&
         ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &listeningSize) == 0 &&
         listening != 0 &&
         ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressSize) == 0 &&
         address.ss_family == AF_UNIX;
}

}  // namespace

Status takeActivatedListener(UniqueFd* listener) {
  const long pid = positiveNumber(::getenv("LISTEN_PID"));
  const char* countText = ::getenv("LISTEN_FDS");
  const std::string count = countText != nullptr ? countText : "";
  // unsetenv fails only for a name that is empty or holds '=', which these do not.
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  if (pid == 0 || pid != static_cast<long>(::getpid())) return Status();

  if (positiveNumber(count.c_str()) != 1) {
    return Status(
        kInvalidName,
        "socket activation must hand over exactly one socket, LISTEN_FDS is \"" + count + "\"");
  }
  if (!isListeningUnixStream(kFirstHandedFd)) {
    return Status(kInvalidName,
                  "the descriptor handed over at start is not a listening Unix stream socket");
  }
  const int flags = ::fcntl(kFirstHandedFd, F_GETFL);
  if (flags < 0 || ::fcntl(kFirstHandedFd, F_SETFL, flags | O_NONBLOCK) < 0 ||
      ::fcntl(kFirstHandedFd, F_SETFD, FD_CLOEXEC) < 0) {
    return Status::fromErrno("cannot set up the socket handed over at start");
  }
  listener->reset(kFirstHandedFd);
  return Status();
}

}  // namespace tulkan
