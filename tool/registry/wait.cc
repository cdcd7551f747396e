#include "tool/registry/wait.h"

#include "platform/status.h"
#include "platform/text.h"
#include "tool/diagnostic.h"
#include "tool/registry/interface_query.h"
#include "tool/registry/service_word.h"

namespace tulkan {

void runWait(ServiceManager& manager, int argc, char* argv[], int& argIndex, Outcome& outcome) {
  ++argIndex;
  const char* name = takeServiceWord("wait", argc, argv, argIndex, outcome);
  if (name == nullptr) return;
  const char* seconds = argIndex < argc ? argv[argIndex++] : nullptr;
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
  const std::unique_ptr<RegistryWatch> watch = manager.watchNames(service);
  RegistryWatch::Event event;
  int32_t status = watch != nullptr ? kOk : kDeadPeer;
  while (status == kOk) {
    status = watch->next(deadline, &event);
    // A registration is not enough: the service must answer, as `call` needs it to.
    if (status == kOk && event.kind == kNameAdded &&
        !queryInterfaceName(manager.findService(service)).empty()) {
      aout << "Service " << name << ": found" << endl;
      return;
    }
  }
  if (status == kTimedOut) {
    report("Service ", name, " not found after ", seconds, " s");
    outcome.exitStatus = kExitUsage;
    return;
  }
  report("the service manager went away");
  outcome.exitStatus = kExitNoServiceManager;
}

}  // namespace tulkan
