/*
 * Reads the service manager's socket-activation variables and, when they name this process, adopts
 * descriptor 3 as the daemon's listener. The variables are read and copied first, then removed
 * before any check, so every return path leaves them unset. The checks then run in order: the pid
 * must match, exactly one descriptor must be handed over, it must be a listening Unix stream
 * socket, and it must take its flags. Only after all of these does the descriptor go into
 * *listener.
 */
#include "daemon/activation.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "platform/internal/decimal.h"

namespace tulkan {
namespace {

// Descriptors 0 to 2 are standard input, output and error, so handed-over ones start after them.
constexpr int kFirstHandedFd = 3;

// The variable's value as a whole decimal number from 1 to INT32_MAX, or 0 when it is anything
// else (unset included).
int64_t positiveVariable(const char* text) {
  int64_t value = 0;
  if (text == nullptr || !parseDecimalInRange(text, 1, INT32_MAX, &value)) return 0;
  return value;
}

// Each query must succeed before the next is tried. A descriptor that is closed or is not a socket
// fails the first getsockopt and gives false.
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
  const int64_t pid = positiveVariable(::getenv("LISTEN_PID"));
  const char* countText = ::getenv("LISTEN_FDS");
  // Copied before unsetenv, because POSIX lets unsetenv invalidate the string getenv returned. The
  // pid is parsed into a number before that for the same reason.
  const std::string count = countText != nullptr ? countText : "";
  // unsetenv fails only for a name that is empty or holds '=', which these do not.
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  // A pid of 0 means unset or not a number. A different pid means the variables were inherited
  // from a parent that was activated. Both succeed without a listener.
  if (pid == 0 || pid != static_cast<int64_t>(::getpid())) return Status();

  // For example, LISTEN_FDS "2" gives 2 and an unset one gives "" and 0. Both are refused, and the
  // message quotes the text as given.
  if (positiveVariable(count.c_str()) != 1) {
    return Status(
        kInvalidName,
        "socket activation must hand over exactly one socket, LISTEN_FDS is \"" + count + "\"");
  }
  if (!isListeningUnixStream(kFirstHandedFd)) {
    return Status(kInvalidName,
                  "the descriptor handed over at start is not a listening Unix stream socket");
  }
  // The status flags are read first so that O_NONBLOCK is added to them rather than replacing
  // them. F_SETFD sets FD_CLOEXEC, the only descriptor flag POSIX defines.
  const int flags = ::fcntl(kFirstHandedFd, F_GETFL);
  if (flags < 0 || ::fcntl(kFirstHandedFd, F_SETFL, flags | O_NONBLOCK) < 0 ||
      ::fcntl(kFirstHandedFd, F_SETFD, FD_CLOEXEC) < 0) {
    return Status::fromErrno("cannot set up the socket handed over at start");
  }
  listener->reset(kFirstHandedFd);
  return Status();
}

}  // namespace tulkan
