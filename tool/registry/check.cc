#include "tool/registry/check.h"

#include "platform/text.h"
#include "tool/registry/service_word.h"

namespace tulkan {

void runCheck(ServiceManager& manager, int argc, char* argv[], int& argIndex, Outcome& outcome) {
  ++argIndex;
  const char* name = takeServiceWord("check", argc, argv, argIndex, outcome);
  if (name == nullptr) return;
  const sp<IBinder> service = manager.findService(String16(name));
  aout << "Service " << name << (service != nullptr ? ": found" : ": not found") << endl;
}

}  // namespace tulkan
