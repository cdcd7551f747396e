#pragma once

// What the commands ask the service manager, and how they end when it gives no answer.

#include <cstdint>

#include "platform/api/binder.h"
#include "tool/outcome.h"

namespace tulkan {

/// Reports that the service manager gave no answer, status saying why (as lookUpService()
/// returns it): "the service manager went away" for kDeadPeer, else "the service manager does not
/// answer: TEXT". The exit status becomes kExitNoServiceManager.
void failForManager(int32_t status, Outcome& outcome);

/// Reports how a watch ended, status as RegistryWatch::next() returns it: the manager dropped it
/// (kDropped) or gave no answer (see failForManager()). The exit status becomes
/// kExitNoServiceManager.
void failForWatch(int32_t status, Outcome& outcome);

/// Looks name up. Returns true with *service the reference, null when no service is registered
/// under name; false, having failed as failForManager() does, when the manager gave no answer.
bool lookUp(ServiceManager& manager, const String16& name, sp<IBinder>* service, Outcome& outcome);

}  // namespace tulkan
