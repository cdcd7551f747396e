#pragma once

// Statuses: how every fallible operation of this tree says how it ended.
//
// A status is an int32_t. 0 (kOk) is success. The platform's own failures are negated errno values
// of <errno.h> whose meaning fits, listed below in order; any other value is one a service chose
// to answer a transaction with. statusText() is the one table of their texts.
//
// The convention, for the platform, the daemon, the services and the option parsers alike:
// - A function that can fail returns a Status: the status and, on failure, a message that names
//   what failed, with which input (path, option, word) and why. What the function makes goes to an
//   out-parameter, left alone on failure. One place, near main, prints the message.
// - A transaction returns its status alone, as an int32_t: that number is what travels in the
//   reply frame, and a service may answer with any. The frames that carry it and the manager's
//   answers, which a caller acts on by value, are statuses of the same kind.
// - A failed system call maps in through Status::fromErrno(): the status is statusFromErrno(errno)
//   and the message ends with the system's text for errno, so that nothing of the cause is lost.
//   No system call's failure is dropped in silence.
// - A bool answers a question (is this a valid name, did this word parse); it never reports a
//   failure whose cause a caller would need.

#include <errno.h>

#include <cstdint>
#include <string>
#include <utility>

#include "platform/api/export.h"

namespace tulkan {

enum : int32_t {
  kOk = 0,
  kPermissionDenied = -EPERM,  // -1: the caller may not do this
  kNameNotFound = -ENOENT,     // -2: no service, no host, no object under that name or handle
  kIoError = -EIO,             // -5: a socket or system call failed otherwise
  kBusy = -EBUSY,              // -16: the manager will not connect the caller to the host yet,
                               // or the host holds as many requests as it may (HostLimits)
  kNameTaken = -EEXIST,        // -17: the name, or a socket path, is taken already
  kInvalidName = -EINVAL,      // -22: a name, option or path that cannot be used
  kTooLarge = -EFBIG,          // -27: a parcel above the frame size limit
  kDeadPeer = -EPIPE,          // -32: the other side went away, or was never there
  kUnknownRequest = -ENOSYS,   // -38: a request code the manager does not know
  kBadFrame = -EBADMSG,        // -74: a frame that breaks the wire format
  kDropped = -ENOBUFS,         // -105: the manager ended a watch whose events were not read
  kTimedOut = -ETIMEDOUT,      // -110: no answer in time
  kAbandoned = -ECANCELED,     // -125: the service let go of a held request without answering
};

/// True for the statuses of a transaction that got no answer: the peer died or did not answer in
/// time, a frame was malformed or too large, the socket failed, or the manager would not connect
/// the caller to the service's host yet or the host would hold no more requests (busy), or the
/// service let go of the request unanswered (abandoned). Every other status, the platform's or a
/// service's own, is one the other side sent. A service must not answer with these.
TULKAN_PLATFORM_EXPORT bool isDeliveryFailure(int32_t status);

/// Says in words what a status means: "ok", the platform's text for its own statuses, and
/// "service status N" for any other value.
TULKAN_PLATFORM_EXPORT std::string statusText(int32_t status);

/// The platform status an errno value means: kDeadPeer for a peer that went away or is not there
/// (EPIPE, ECONNRESET, ECONNREFUSED, ENOENT), kTimedOut for ETIMEDOUT and for EAGAIN (a blocking
/// call whose time limit passed), kPermissionDenied for EPERM and EACCES, kIoError for any other.
TULKAN_PLATFORM_EXPORT int32_t statusFromErrno(int error);

/// How an operation ended: a status and, on failure, a message for people that names what failed
/// and why. A default Status is success.
class [[nodiscard]] Status {
 public:
  /// Success.
  Status() = default;
  /// A failure: a negative status and what failed, e.g. "cannot open log /x: Permission denied".
  Status(int32_t code, std::string message) : code_(code), message_(std::move(message)) {}

  /// The failure of a system call that set errno: statusFromErrno(errno), and the message
  /// "WHAT: TEXT" with the system's text for errno.
  TULKAN_PLATFORM_EXPORT static Status fromErrno(const std::string& what);

  bool ok() const { return code_ == kOk; }
  int32_t code() const { return code_; }
  /// Empty on success.
  const std::string& message() const { return message_; }

 private:
  int32_t code_ = kOk;
  std::string message_;
};

}  // namespace tulkan
