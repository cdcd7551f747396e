#pragma once

// Waits for many sockets at once: the event loop of the daemon and of hosting processes.
//
// Each descriptor is watched under a key of the caller's choosing, which comes back with its
// events. Watching is level-triggered: a descriptor stays reported while it is ready. A descriptor
// that is closed stops being watched.

#include <cstdint>
#include <vector>

#include "platform/api/status.h"
#include "platform/api/unique_fd.h"

namespace tulkan {

class Poller {
 public:
  struct Event {
    uint64_t key = 0;
    bool readable = false;
    bool writable = false;
    /// The peer hung up or the socket failed.
    bool hangup = false;
  };

  /// Makes the poll set. Fails with the system's error.
  Status open();

  /// Starts watching fd, or changes what is watched. Fails with the system's error.
  Status add(int fd, uint64_t key, bool readable, bool writable);
  Status modify(int fd, uint64_t key, bool readable, bool writable);
  /// Stops watching fd. Fails with the system's error.
  Status remove(int fd);

  /// Waits up to timeoutMs (-1: for ever) and puts what happened in *events: nothing when the time
  /// passed or a signal came. Fails with the system's error.
  Status wait(int timeoutMs, std::vector<Event>* events);

  /// Says that peers were closed: the next time nothing is waiting, the memory the allocator kept
  /// for them goes back to the system, so that a burst of peers does not leave the process large
  /// for good.
  void releaseMemoryWhenIdle() { releasePending_ = true; }

 private:
  Status control(int operation, int fd, uint64_t key, bool readable, bool writable);

  UniqueFd epoll_;
  bool releasePending_ = false;
};

}  // namespace tulkan
