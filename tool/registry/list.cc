/*
 * Lists the manager's names and, for each one, looks the service up and asks for its interface
 * name.
 */
#include "tool/registry/list.h"

#include "platform/api/text.h"
#include "tool/registry/interface_query.h"
#include "tool/registry/manager_answer.h"
#include "tool/registry/narrow_string.h"

namespace tulkan {

void runList(ServiceManager& manager, int /*argc*/, char* /*argv*/[], int& argIndex,
             Outcome& outcome) {
  ++argIndex;
  Vector<String16> names;
  const int32_t listed = manager.readServiceNames(&names);
  if (listed != kOk) {
    failForManager(listed, outcome);
    return;
  }
  aout << "Found " << static_cast<unsigned int>(names.size()) << " services:" << endl;
  for (size_t i = 0; i < names.size(); ++i) {
    const String16 name = names[i];
    sp<IBinder> service;
    // A lookup the manager does not answer ends the command after the lines already printed, with
    // status 20.
    if (!lookUp(manager, name, &service, outcome)) return;
    aout << static_cast<unsigned int>(i) << "\t" << narrowString(name) << ": [";
    // A name no longer registered leaves service null, so the query sends nothing and prints "[]".
    aout << narrowString(queryInterfaceName(service)) << "]" << endl;
  }
}

}  // namespace tulkan
