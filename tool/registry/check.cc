/*
 * Looks a name up once and prints whether the manager has it registered.
 */
#include "tool/registry/check.h"

#include "platform/api/text.h"
#include "tool/registry/manager_answer.h"
#include "tool/registry/service_word.h"

namespace tulkan {

void runCheck(ServiceManager& manager, int argc, char* argv[], int& argIndex, Outcome& outcome) {
  ++argIndex;
  const char* name = takeServiceWord("check", argc, argv, argIndex, outcome);
  // takeServiceWord returning null ends the command here.
  if (name == nullptr) return;
  sp<IBinder> service;
  // A failed lookup has already been reported with status 20.
  if (!lookUp(manager, String16(name), &service, outcome)) return;
  aout << "Service " << name << (service != nullptr ? ": found" : ": not found") << endl;
}

}  // namespace tulkan
