#include "tool/call/call.h"

#include "platform/text.h"
#include "tool/call/arguments.h"
#include "tool/call/number.h"
#include "tool/diagnostic.h"
#include "tool/registry/interface_query.h"

namespace tulkan {

void runCall(ServiceManager& manager, int argc, char* argv[], int& argIndex, Outcome& outcome) {
  ++argIndex;
  if (argc - argIndex < 2) {
    report(argIndex >= argc ? "No service specified for call" : "No code specified for call");
    outcome.usageError();
    return;
  }
  const char* serviceName = argv[argIndex++];
  const sp<IBinder> target = manager.findService(String16(serviceName));
  const String16 interfaceName = queryInterfaceName(target);
  const uint32_t code = parseNumber(argv[argIndex++]);
  if (target == nullptr || interfaceName.empty()) {
    report("Service ", serviceName, " does not exist");
    outcome.exitStatus = kExitUsage;
    return;
  }

  Parcel data;
  Parcel reply;
  data.writeInterfaceToken(interfaceName);
  if (!writeCallArguments(data, argc, argv, argIndex)) outcome.usageError();
  // The status is not examined: a failed transaction shows in the rendered reply.
  target->sendTransaction(code, data, reply, 0);
  aout << "Result: ";
  reply.print(aout, 0);
  aout << endl;
}

}  // namespace tulkan
