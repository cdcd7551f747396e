/*
 * Gives each status its text, sorts statuses into those that mean no answer arrived and those a
 * peer sent, and maps errno values onto platform statuses. The static_assert pins every status to
 * its number, because the numbers travel in reply frames.
 */
#include "platform/api/status.h"

#include <cstring>

namespace tulkan {

// The statuses travel in reply frames: their numbers must not follow a platform's errno values.
static_assert(kPermissionDenied == -1 && kNameNotFound == -2 && kIoError == -5 && kBusy == -16 &&
              kNameTaken == -17 && kInvalidName == -22 && kTooLarge == -27 && kDeadPeer == -32 &&
              kUnknownRequest == -38 && kBadFrame == -74 && kDropped == -105 && kTimedOut == -110 &&
              kAbandoned == -125);

std::string statusText(int32_t status) {
  switch (status) {
    case kOk:
      return "ok";
    case kPermissionDenied:
      return "permission denied";
    case kNameNotFound:
      return "name not found";
    case kIoError:
      return "input/output error";
    case kBusy:
      return "busy";
    case kNameTaken:
      return "name already registered";
    case kInvalidName:
      return "invalid name";
    case kTooLarge:
      return "parcel too large";
    case kDeadPeer:
      return "service died";
    case kUnknownRequest:
      return "unknown request";
    case kBadFrame:
      return "malformed frame";
    case kDropped:
      return "events not read in time";
    case kTimedOut:
      return "timed out";
    case kAbandoned:
      return "request not answered";
  }
  // Any value not in the table, such as a service's own 7, reads "service status 7".
  return "service status " + std::to_string(status);
}

// Every status not listed falls through to false, because the other side sent it: for example
// kPermissionDenied or kNameNotFound.
bool isDeliveryFailure(int32_t status) {
  switch (status) {
    case kIoError:
    case kBusy:
    case kTooLarge:
    case kDeadPeer:
    case kBadFrame:
    case kTimedOut:
    case kAbandoned:
      return true;
  }
  return false;
}

// Any errno not listed, such as ENOSPC or EMFILE, becomes kIoError.
int32_t statusFromErrno(int error) {
  switch (error) {
    case EPIPE:
    case ECONNRESET:
    case ECONNREFUSED:
    case ENOENT:
      return kDeadPeer;
    case ETIMEDOUT:
    case EAGAIN:
      return kTimedOut;
    case EPERM:
    case EACCES:
      return kPermissionDenied;
  }
  return kIoError;
}

Status Status::fromErrno(const std::string& what) {
  // errno is copied before anything else runs, because building the message may allocate and so
  // may change it before strerror reads it.
  const int error = errno;
  return Status(statusFromErrno(error), what + ": " + std::strerror(error));
}

}  // namespace tulkan
