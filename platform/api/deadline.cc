/*
 * Parses decimal seconds into milliseconds and turns timeouts into steady-clock deadlines that
 * report, in poll()'s terms, how long is left.
 */
#include "platform/api/deadline.h"

#include <algorithm>
#include <climits>

namespace tulkan {
namespace {

// Longer durations are taken as this one (about 31 years), far beyond any wait that matters.
constexpr long long kMaxSeconds = 1000000000;

}  // namespace

bool parseSeconds(const char* text, std::chrono::milliseconds* duration) {
  long long whole = 0;
  const char* at = text;
  for (; *at >= '0' && *at <= '9'; ++at) {
    // Capping at each digit keeps whole*10 from overflowing, and whole*1000 below stays far inside
    // long long.
    whole = std::min(whole * 10 + (*at - '0'), kMaxSeconds);
  }
  bool anyDigit = at != text;
  long long micros = 0;  // the first six digits of the fraction
  bool finer = false;    // a non-zero digit beyond them
  if (*at == '.') {
    int place = 0;
    for (++at; *at >= '0' && *at <= '9'; ++at, ++place) {
      anyDigit = true;
      if (place < 6) {
        micros = micros * 10 + (*at - '0');
      } else if (*at != '0') {
        finer = true;
      }
    }
    // Scales a short fraction to six digits: ".25" gives micros 250000, so ms gains 250.
    for (; place < 6; ++place) micros *= 10;
  }
  // A lone "." has no digit and fails; "5." is accepted as 5 seconds.
  if (!anyDigit || *at != '\0') return false;
  long long ms = whole * 1000 + micros / 1000;
  // Other sub-millisecond parts are dropped (1.0005 gives 1000); only a non-zero text that would
  // read as 0 is raised, so "0.0004" and "0.0000001" both give 1.
  if (ms == 0 && (micros > 0 || finer)) ms = 1;
  *duration = std::chrono::milliseconds(ms);
  return true;
}

Deadline Deadline::at(Clock::time_point when) {
  Deadline deadline;
  deadline.never_ = false;
  deadline.at_ = when;
  return deadline;
}

Deadline Deadline::after(std::chrono::milliseconds timeout) {
  Deadline deadline;
  // A zero or negative timeout leaves never_ set.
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
  // Rounding up keeps a caller from waking early and spinning: 0.3 ms left reports 1.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace tulkan
