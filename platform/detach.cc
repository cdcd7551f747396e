/*
 * Forks so a ready server runs on in the background: the parent reports the child's PID and exits,
 * and the child starts a new session with its standard streams on /dev/null.
 */
#include "platform/detach.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/text_output.h"

namespace tulkan {

bool detachProcess() {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child > 0) {
    aout << static_cast<unsigned int>(child) << endl;
    // _exit() runs no destructors or exit handlers, so anything still buffered would be lost
    // without this flush.
    aout.flush();
    ::_exit(0);
  }
  ::setsid();
  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull >= 0) {
    ::dup2(devNull, STDIN_FILENO);
    ::dup2(devNull, STDOUT_FILENO);
    ::dup2(devNull, STDERR_FILENO);
    ::close(devNull);
  }
  return true;
}

}  // namespace tulkan
