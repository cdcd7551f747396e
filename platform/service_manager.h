#pragma once

// The registry of named services, as a client sees it.

#include <string>

#include "platform/ibinder.h"
#include "platform/ref_base.h"
#include "platform/string16.h"
#include "platform/vector.h"

namespace tulkan {

class ServiceManager : public RefBase {
 public:
  /// One lookup: a reference to the service registered under name, or null when there is none
  /// (or the manager cannot be asked). Does not wait for the name to appear.
  virtual sp<IBinder> findService(const String16& name) = 0;
  /// Every registered name, in order of their 16-bit units; empty when the manager cannot be
  /// asked.
  virtual Vector<String16> listServiceNames() = 0;
};

/// Where the service manager listens unless told otherwise.
inline constexpr char kDefaultServiceManagerPath[] = "/run/tulkan/service-manager.sock";

/// The socket path of the service manager: the environment variable TULKAN_SERVICE_MANAGER when it
/// is set, otherwise /run/tulkan/service-manager.sock.
std::string serviceManagerPath();

/// Connects to the service manager at serviceManagerPath(). Returns null when nothing answers.
/// Every call makes a new connection.
sp<ServiceManager> defaultServiceManager();

}  // namespace tulkan
