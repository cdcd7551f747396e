/*
 * Runs the wait command: takes SERVICE and an optional SECONDS, turns SECONDS into a deadline, and
 * opens a manager watch on that one name. Events are read until the deadline; each addition leads
 * to a fresh lookup and interface query, and a nonempty interface name ends the wait. A timeout, a
 * manager failure or a bad argument ends it instead, with a message.
 */
#include "tool/registry/wait.h"

#include "platform/api/status.h"
#include "platform/api/text.h"
#include "tool/diagnostic.h"
#include "tool/registry/interface_query.h"
#include "tool/registry/manager_answer.h"
#include "tool/registry/service_word.h"

namespace tulkan {

void runWait(ServiceManager& manager, int argc, char* argv[], int& argIndex, Outcome& outcome) {
  // Skips the word wait.
  ++argIndex;
  const char* name = takeServiceWord("wait", argc, argv, argIndex, outcome);
  if (name == nullptr) return;
  const char* seconds = argIndex < argc ? argv[argIndex++] : nullptr;
  // It never passes, so without SECONDS next() waits as long as it takes.
  Deadline deadline = Deadline::never();
  if (seconds != nullptr) {
    std::chrono::milliseconds limit;
    if (!parseSeconds(seconds, &limit)) {
      report("Invalid number of seconds for wait: ", seconds);
      outcome.usageError();
      return;
    }
    deadline = Deadline::at(Deadline::Clock::now() + limit);
  }

  const String16 service(name);
  std::unique_ptr<RegistryWatch> watch;
  const int32_t started = manager.startWatch(service, &watch);
  if (started != kOk) {
    failForManager(started, outcome);
    return;
  }
  RegistryWatch::Event event;
  for (;;) {
    const int32_t status = watch->next(deadline, &event);
    if (status == kTimedOut) {
      report("Service ", name, " not found after ", seconds, " s");
      outcome.exitStatus = kExitUsage;
      return;
    }
    if (status != kOk) {
      failForWatch(status, outcome);
      return;
    }
    // Every kind but an addition is skipped; only an addition can end the wait with success.
    if (event.kind != RegistryWatch::Event::kAdded) continue;
    // A registration is not enough: the service must answer, as `call` needs it to.
    sp<IBinder> found;
    if (!lookUp(manager, service, &found, outcome)) return;
    if (!queryInterfaceName(found).empty()) {
      aout << "Service " << name << ": found" << endl;
      return;
    }
  }
}

}  // namespace tulkan
