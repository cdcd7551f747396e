#include "tool/registry/check.h"

#include "platform/text.h"
#include "tool/diagnostic.h"

namespace tulkan {

void runCheck(ServiceManager& manager, int argc, char* argv[], int& argIndex, Outcome& outcome) {
  ++argIndex;
  if (argIndex >= argc) {
    report("No service specified for check");
    outcome.usageError();
    return;
  }
  const char* name = argv[argIndex++];
  const sp<IBinder> service = manager.findService(String16(name));
  aout << "Service " << name << (service != nullptr ? ": found" : ": not found") << endl;
}

}  // namespace tulkan
