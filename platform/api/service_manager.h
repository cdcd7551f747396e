#pragma once

// The registry of named services, as a client sees it.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/api/export.h"
#include "platform/api/ibinder.h"
#include "platform/api/ref_base.h"
#include "platform/api/registry_watch.h"
#include "platform/api/string16.h"
#include "platform/api/vector.h"

namespace tulkan {

class TULKAN_PLATFORM_EXPORT ServiceManager : public RefBase {
 public:
  /// One lookup, which does not wait for the name to appear. Returns kOk when the manager answered,
  /// with *service the reference to the service registered under name, or null when there is none
  /// (a name longer than kMaxNameUnits is never asked for: none can be registered). Otherwise
  /// returns why no answer came, as a transaction does (kTimedOut, kDeadPeer when the manager went
  /// away, kBadFrame for a malformed answer), *service null.
  virtual int32_t lookUpService(const String16& name, sp<IBinder>* service) = 0;
  /// Every registered name, in order of their 16-bit units, into *names. Returns kOk, or why the
  /// manager did not answer as lookUpService() does, *names holding the names received before.
  virtual int32_t readServiceNames(Vector<String16>* names) = 0;
  /// Starts telling of registrations and removals, of every name or of `name` alone when given
  /// (see registry_watch.h), into *watch. Returns kOk, or why the manager did not start it: as
  /// lookUpService() does, or as connecting to it fails (kDeadPeer when nothing listens).
  virtual int32_t startWatch(const std::optional<String16>& name,
                             std::unique_ptr<RegistryWatch>* watch) = 0;

  /// lookUpService() for a caller that takes no answer for no service: null either way.
  sp<IBinder> findService(const String16& name);
  /// readServiceNames() for a caller that takes no answer for no names: the names received.
  Vector<String16> listServiceNames();
  /// startWatch() for a caller that needs no reason: null when the manager cannot be asked.
  std::unique_ptr<RegistryWatch> watchNames(const std::optional<String16>& name);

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
