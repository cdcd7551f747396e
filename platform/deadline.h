#pragma once

// How long a caller may wait: a point in time after which it gives up, or never.

#include <chrono>
#include <cstdint>

namespace tulkan {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  /// A deadline that never passes.
  static Deadline never() { return Deadline(); }
  /// The deadline `timeout` from now; a timeout of 0 means never.
  static Deadline after(std::chrono::milliseconds timeout);

  /// Milliseconds left, rounded up, as poll() takes them: -1 for never, 0 once passed.
  int remainingMs() const;

 private:
  Deadline() = default;

  bool never_ = true;
  Clock::time_point at_;
};

/// Waits until socket is ready for events (POLLIN, POLLOUT) or the deadline passes. Returns kOk
/// (ready, or the peer hung up: the next read or write tells), kTimedOut or kIoError.
int32_t waitUntilReady(int socket, short events, const Deadline& deadline);

}  // namespace tulkan
