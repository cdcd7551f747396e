/*
 * Turns statuses from the service manager into one report on standard error and exit status 20 for
 * the callers.
 */
#include "tool/registry/manager_answer.h"

#include "tool/diagnostic.h"

namespace tulkan {

void failForManager(int32_t status, Outcome& outcome) {
  if (status == kDeadPeer) {
    report("the service manager went away");
  } else {
    report("the service manager does not answer: ", statusText(status).c_str());
  }
  outcome.exitStatus = kExitNoServiceManager;
}

void failForWatch(int32_t status, Outcome& outcome) {
  // Only a dropped watch gets its own message; any other status is reported as the manager's.
  if (status != kDropped) {
    failForManager(status, outcome);
    return;
  }
  report("the service manager stopped the watch: its events were not read in time");
  outcome.exitStatus = kExitNoServiceManager;
}

bool lookUp(ServiceManager& manager, const String16& name, sp<IBinder>* service, Outcome& outcome) {
  // A name that is not registered still succeeds here, leaving *service null for the caller to
  // judge.
  const int32_t status = manager.lookUpService(name, service);
  if (status != kOk) failForManager(status, outcome);
  return status == kOk;
}

}  // namespace tulkan
