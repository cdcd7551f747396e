#pragma once

// Reports the requests the policy refused, one line each on a descriptor (the daemon's standard
// error, which the journal takes under systemd):
//
//   tulkand: denied register of "sensors.cpu" to uid 1001 (pid 4242)
//
// A user's lines are limited to kLinesPerUser a second, and all users' to kLinesInAll, so that a
// denied user cannot flood the log; the next line a user is allowed says how many were left out.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

#include "platform/api/credentials.h"
#include "platform/api/string16.h"

namespace tulkan {

class DenialLog {
 public:
  static constexpr size_t kLinesPerUser = 5;
  static constexpr size_t kLinesInAll = 50;

  /// Writes to fd, which belongs to the caller.
  explicit DenialLog(int fd) : fd_(fd) {}

  /// Reports that who was refused `action` ("register", "find") of name, unless over the limits.
  void report(const Credentials& who, const char* action, const String16& name);

 private:
  using Clock = std::chrono::steady_clock;
  struct Window {
    Clock::time_point start;
    size_t lines = 0;
    size_t left = 0;  // lines not written since the last one written
  };
  // Starts a new second for every window whose second is over.
  void renew(Clock::time_point now);

  int fd_;
  Clock::time_point secondStart_;
  size_t linesThisSecond_ = 0;
  // Only users denied within the last second are kept, and one needs a connection to be denied,
  // so the table stays as small as the daemon's clients.
  std::unordered_map<uid_t, Window> users_;
};

/// A name as a log line shows it: in double quotes, printable ASCII as itself, `"` and `\` and
/// every other unit as \uXXXX, so that no name can forge or break a line.
std::string quotedName(const String16& name);

}  // namespace tulkan
