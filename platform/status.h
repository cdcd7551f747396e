#pragma once

// Statuses of transactions and of the service manager's requests.
//
// 0 is success. The negative values below are the platform's own; any other value is a status that
// a service chose to answer with.

#include <cstdint>
#include <string>

#include "platform/export.h"

namespace tulkan {

enum : int32_t {
  kOk = 0,
  kPermissionDenied = -1,
  kNameNotFound = -2,
  kIoError = -5,
  kNameTaken = -17,
  kBusy = -16,
  kInvalidName = -22,
  kTooLarge = -27,
  kDeadPeer = -32,
  kBadFrame = -74,
  kUnknownRequest = -38,
  kTimedOut = -110,
};

/// True for the statuses of a transaction that got no answer: the peer died or did not answer in
/// time, a frame was malformed or too large, the socket failed, or the manager would not connect
/// the caller to the service's host yet (busy). Every other status, the platform's or a service's
/// own, is one the other side sent. A service must not answer with these.
TULKAN_PLATFORM_EXPORT bool isDeliveryFailure(int32_t status);

/// Says in words what a status means: "ok", the platform's text for its own statuses, and
/// "service status N" for any other value.
TULKAN_PLATFORM_EXPORT std::string statusText(int32_t status);

}  // namespace tulkan
