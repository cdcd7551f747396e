/*
 * Writes one line for each refused request, unless the per-user or overall count for the current
 * second is used up; refused lines are counted instead. Each report first renews the shared second
 * and drops stale users, then checks the user's own window.
 */
#include "daemon/denial_log.h"

#include <unistd.h>

#include <cstdio>

namespace tulkan {

std::string quotedName(const String16& name) {
  std::string text = "\"";
  for (const char16_t unit : name.units()) {
    if (unit >= 0x20 && unit < 0x7F && unit != '"' && unit != '\\') {
      text += static_cast<char>(unit);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(unit));
      text += escaped;
    }
  }
  return text + "\"";
}

void DenialLog::renew(Clock::time_point now) {
  if (now - secondStart_ < std::chrono::seconds(1)) return;
  secondStart_ = now;
  linesThisSecond_ = 0;
  // A user is dropped only with no omitted lines pending and a window older than a second. This
  // keeps a pending count until the user's next written line.
  std::erase_if(users_, [&](const auto& entry) {
    return entry.second.left == 0 && now - entry.second.start >= std::chrono::seconds(1);
  });
}

void DenialLog::report(const Credentials& who, const char* action, const String16& name) {
  const Clock::time_point now = Clock::now();
  renew(now);
  Window& window = users_[who.uid];
  if (now - window.start >= std::chrono::seconds(1)) {
    window.start = now;
    window.lines = 0;
  }
  // Over either limit, the line is only counted. The count is reported on this user's next line
  // that gets written.
  if (window.lines == kLinesPerUser || linesThisSecond_ == kLinesInAll) {
    ++window.left;
    return;
  }
  ++window.lines;
  ++linesThisSecond_;
  std::string line = std::string("tulkand: denied ") + action + " of " + quotedName(name) +
                     " to uid " + std::to_string(who.uid) + " (pid " + std::to_string(who.pid) +
                     ")";
  if (window.left > 0) line += ", " + std::to_string(window.left) + " denials before not shown";
  window.left = 0;
  line += "\n";
  // A log that cannot be written loses the line: the daemon goes on serving.
  [[maybe_unused]] const ssize_t written = ::write(fd_, line.data(), line.size());
}

}  // namespace tulkan
