#pragma once

// Statuses of transactions and of the service manager's requests.
//
// 0 is success. The negative values below are the platform's own; any other value is a status that
// a service chose to answer with.

#include <cstdint>
#include <string>

namespace tulkan {

enum : int32_t {
  kOk = 0,
  kPermissionDenied = -1,
  kNameNotFound = -2,
  kIoError = -5,
  kNameTaken = -17,
  kInvalidName = -22,
  kTooLarge = -27,
  kDeadPeer = -32,
  kBadFrame = -74,
  kUnknownRequest = -38,
};

/// Says in words what a status means: "ok", the platform's text for its own statuses, and
/// "service status N" for any other value.
std::string statusText(int32_t status);

}  // namespace tulkan
