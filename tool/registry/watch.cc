#include "tool/registry/watch.h"

#include "platform/status.h"
#include "platform/text.h"
#include "tool/diagnostic.h"
#include "tool/registry/interface_query.h"
#include "tool/registry/narrow_string.h"

namespace tulkan {

void runWatch(ServiceManager& manager, int argc, char* argv[], int& argIndex, Outcome& outcome) {
  ++argIndex;
  std::optional<String16> only;
  if (argIndex < argc) only = String16(argv[argIndex++]);
  const std::unique_ptr<RegistryWatch> watch = manager.watchNames(only);
  RegistryWatch::Event event;
  int32_t status = watch != nullptr ? kOk : kDeadPeer;
  while (status == kOk) {
    status = watch->next(Deadline::never(), &event);
    if (status != kOk) break;
    if (event.kind == kNameAdded) {
      const String16 interfaceName = queryInterfaceName(manager.findService(event.name));
      aout << "+ " << narrowString(event.name) << ": [" << narrowString(interfaceName) << "]"
           << endl;
    } else if (event.kind == kNameRemoved) {
      aout << "- " << narrowString(event.name) << endl;
    }
    aout.flush();
  }
  if (status == kBusy) {
    report("the service manager stopped the watch: its events were not read in time");
  } else {
    report("the service manager went away");
  }
  outcome.exitStatus = kExitNoServiceManager;
}

}  // namespace tulkan
