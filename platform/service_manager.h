#pragma once

// The registry of named services, as a client sees it.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/export.h"
#include "platform/ibinder.h"
#include "platform/ref_base.h"
#include "platform/registry_watch.h"
#include "platform/string16.h"
#include "platform/vector.h"

namespace tulkan {

class TULKAN_PLATFORM_EXPORT ServiceManager : public RefBase {
 public:
  /// One lookup: a reference to the service registered under name, or null when there is none
  /// (or the manager cannot be asked). Does not wait for the name to appear.
  virtual sp<IBinder> findService(const String16& name) = 0;
  /// Every registered name, in order of their 16-bit units; empty when the manager cannot be
  /// asked.
  virtual Vector<String16> listServiceNames() = 0;
  /// Starts telling of registrations and removals: of every name, or of `name` alone when given
  /// (see registry_watch.h). Returns null when the manager cannot be asked.
  virtual std::unique_ptr<RegistryWatch> watchNames(const std::optional<String16>& name) = 0;

 protected:
  ~ServiceManager() override = default;
};

/// The socket path of the service manager: the environment variable TULKAN_SERVICE_MANAGER when it
/// is set, otherwise /run/tulkan/service-manager.sock.
TULKAN_PLATFORM_EXPORT std::string serviceManagerPath();

/// How long one transaction may take before it fails with kTimedOut: the environment variable
/// TULKAN_CALL_TIMEOUT in seconds (a decimal number such as 2 or 0.5) when it holds one, otherwise
/// 25 seconds. 0 waits for ever. A value that is not a non-negative decimal number is ignored.
TULKAN_PLATFORM_EXPORT std::chrono::milliseconds callTimeout();

/// Connects to the service manager at serviceManagerPath(). Returns null when nothing answers, or
/// when what answers runs as neither root nor this process's user: such a manager could be a
/// stand-in made by another user. Every call makes a new connection; its transactions, and those
/// of the references it hands out, time out after callTimeout().
TULKAN_PLATFORM_EXPORT sp<ServiceManager> defaultServiceManager();

}  // namespace tulkan
