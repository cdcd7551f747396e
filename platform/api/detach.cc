#include "platform/api/detach.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "platform/api/text_output.h"
#include "platform/api/unique_fd.h"

namespace tulkan {

Status detachProcess() {
  // Opened before the fork, so that the caller learns of a failure from the exit status.
  UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devNull.valid()) return Status::fromErrno("cannot open /dev/null");
  const pid_t child = ::fork();
  if (child < 0) return Status::fromErrno("cannot fork");
  if (child > 0) {
    aout << static_cast<unsigned int>(child) << endl;
    const Status told = flushStandardOutput();
    if (told.ok()) ::_exit(0);
    // It fails only for a child that is gone already.
    (void)::kill(child, SIGTERM);
    return told;
  }
  // setsid() fails only for a process group leader, which a child just forked never is: its PID
  // names no group yet. Its result is checked all the same.
  if (::setsid() < 0) return Status::fromErrno("cannot start a new session");
  for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    // dup2() onto itself does nothing: a stream that was closed may have been given /dev/null's
    // descriptor by open() above.
    if (stream == devNull.get()) continue;
    if (::dup2(devNull.get(), stream) < 0) {
      return Status::fromErrno("cannot move the standard streams to /dev/null");
    }
  }
  // /dev/null's own descriptor is closed unless it is a standard stream now, which must stay open
  // across exec like the others.
  if (devNull.get() <= STDERR_FILENO) {
    if (::fcntl(devNull.get(), F_SETFD, 0) < 0) {
      return Status::fromErrno("cannot keep /dev/null as a standard stream");
    }
    devNull.release();
  }
  return Status();
}

}  // namespace tulkan
