/*
 * Works out from the environment where the service manager listens and how long a transaction may
 * take, falling back to built-in defaults, and hands out a new manager connection on each call.
 */
#include "platform/service_manager.h"

#include <cstdlib>

#include "platform/deadline.h"
#include "platform/manager_connection.h"
#include "platform/protocol.h"

namespace tulkan {
namespace {

constexpr char kManagerPathVariable[] = "TULKAN_SERVICE_MANAGER";
constexpr char kCallTimeoutVariable[] = "TULKAN_CALL_TIMEOUT";
constexpr std::chrono::milliseconds kDefaultCallTimeout{25000};

}  // namespace

std::string serviceManagerPath() {
  const char* path = std::getenv(kManagerPathVariable);
  return path != nullptr ? path : kDefaultServiceManagerPath;
}

std::chrono::milliseconds callTimeout() {
  std::chrono::milliseconds timeout = kDefaultCallTimeout;
  const char* text = std::getenv(kCallTimeoutVariable);
  // Resetting after a failed parse keeps the result at 25000 ms whatever parseSeconds wrote into
  // timeout; for example "abc" gives 25000 ms.
  if (text != nullptr && !parseSeconds(text, &timeout)) timeout = kDefaultCallTimeout;
  return timeout;
}

sp<ServiceManager> defaultServiceManager() { return ManagerConnection::connect(); }

}  // namespace tulkan
