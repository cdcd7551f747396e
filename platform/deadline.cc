/*
 * Turns a timeout into a fixed point on the steady clock, then converts what is left of it into
 * poll() milliseconds. This lets waitUntilReady() be called again and again against one deadline,
 * with each wait shorter as time passes.
 */
#include "platform/deadline.h"

#include <errno.h>
#include <poll.h>

#include <climits>

#include "platform/status.h"

namespace tulkan {

Deadline Deadline::after(std::chrono::milliseconds timeout) {
  Deadline deadline;
  // A zero or negative timeout keeps the default, which never passes.
  if (timeout.count() > 0) {
    deadline.never_ = false;
    deadline.at_ = Clock::now() + timeout;
  }
  return deadline;
}

int Deadline::remainingMs() const {
  if (never_) return -1;
  const auto left = at_ - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounding up keeps 0.2 ms left from becoming poll(0), which would return at once.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

int32_t waitUntilReady(int socket, short events, const Deadline& deadline) {
  pollfd watched{socket, events, 0};
  for (;;) {
    // The time left is recomputed on every pass, so retrying after EINTR never stretches the
    // overall wait.
    const int ready = ::poll(&watched, 1, deadline.remainingMs());
    if (ready > 0) return kOk;
    if (ready == 0) return kTimedOut;
    if (errno != EINTR) return kIoError;
  }
}

}  // namespace tulkan
