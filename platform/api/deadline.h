#pragma once

// How long a caller may wait: a point in time after which it gives up, or never.

#include <chrono>
#include <cstdint>

#include "platform/api/export.h"

namespace tulkan {

class TULKAN_PLATFORM_EXPORT Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  /// A deadline that never passes.
  static Deadline never() { return Deadline(); }
  /// The deadline `timeout` from now; a timeout of 0 means never.
  static Deadline after(std::chrono::milliseconds timeout);
  /// The deadline at a point in time, passed already when that point is.
  static Deadline at(Clock::time_point when);

  /// Milliseconds left, rounded up, as poll() takes them: -1 for never, 0 once passed.
  int remainingMs() const;

 private:
  Deadline() = default;

  bool never_ = true;
  Clock::time_point at_;
};

/// Reads a decimal number of seconds, "DIGITS[.DIGITS]" or ".DIGITS", as milliseconds: a fraction
/// of a millisecond is rounded up, so that only 0 itself reads as 0. Returns false, leaving
/// *duration alone, for anything else (a sign, an exponent, spaces, an empty text).
TULKAN_PLATFORM_EXPORT bool parseSeconds(const char* text, std::chrono::milliseconds* duration);

}  // namespace tulkan
