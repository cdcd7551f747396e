/*
 * Turns the status-returning registry calls into value-returning helpers that drop the status, and
 * reads the manager's socket path and the transaction timeout from the environment, falling back
 * to fixed defaults. Each helper starts from an empty result, passes it as the out-parameter and
 * returns whatever the call left in it.
 */
#include "platform/api/service_manager.h"

#include <cstdlib>

#include "platform/api/deadline.h"
#include "platform/internal/manager_connection.h"
#include "platform/internal/protocol.h"

namespace tulkan {
namespace {

constexpr char kManagerPathVariable[] = "TULKAN_SERVICE_MANAGER";
constexpr char kCallTimeoutVariable[] = "TULKAN_CALL_TIMEOUT";
constexpr std::chrono::milliseconds kDefaultCallTimeout{25000};

}  // namespace

sp<IBinder> ServiceManager::findService(const String16& name) {
  sp<IBinder> service;
  (void)lookUpService(name, &service);
  return service;
}

Vector<String16> ServiceManager::listServiceNames() {
  Vector<String16> names;
  (void)readServiceNames(&names);
  return names;
}

std::unique_ptr<RegistryWatch> ServiceManager::watchNames(const std::optional<String16>& name) {
  std::unique_ptr<RegistryWatch> watch;
  (void)startWatch(name, &watch);
  return watch;
}

std::string serviceManagerPath() {
  const char* path = std::getenv(kManagerPathVariable);
  return path != nullptr ? path : kDefaultServiceManagerPath;
}

std::chrono::milliseconds callTimeout() {
  std::chrono::milliseconds timeout = kDefaultCallTimeout;
  const char* text = std::getenv(kCallTimeoutVariable);
  // An unset variable keeps the 25-second default. A set one that parseSeconds rejects, such as
  // "abc", restores 25000 ms in case the parse left something else behind.
  if (text != nullptr && !parseSeconds(text, &timeout)) timeout = kDefaultCallTimeout;
  return timeout;
}

sp<ServiceManager> defaultServiceManager() {
  sp<ManagerConnection> connection;
  // The interface has no room for the cause: null says that no trusted manager answers.
  (void)ManagerConnection::connect(&connection);
  return connection;
}

}  // namespace tulkan
