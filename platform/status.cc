/*
 * Turns statuses into words and sorts them into those meaning a transaction got no answer and
 * those the other side actually sent.
 */
#include "platform/status.h"

namespace tulkan {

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
    case kNameTaken:
      return "name already registered";
    case kInvalidName:
      return "invalid name";
    case kTooLarge:
      return "parcel too large";
    case kDeadPeer:
      return "service died";
    case kBadFrame:
      return "malformed frame";
    case kUnknownRequest:
      return "unknown request";
    case kBusy:
      return "busy";
    case kTimedOut:
      return "timed out";
  }
  // Any value not matched above, such as a service's own status 7, falls through to "service
  // status 7".
  return "service status " + std::to_string(status);
}

bool isDeliveryFailure(int32_t status) {
  switch (status) {
    case kIoError:
    case kBusy:
    case kTooLarge:
    case kDeadPeer:
    case kBadFrame:
    case kTimedOut:
      return true;
  }
  // kOk, kPermissionDenied, kNameNotFound, kNameTaken, kInvalidName, kUnknownRequest and
  // service-chosen values reach here, because they are answers.
  return false;
}

}  // namespace tulkan
