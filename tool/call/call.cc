#include "tool/call/call.h"

#include "platform/api/status.h"
#include "platform/api/text.h"
#include "tool/call/arguments.h"
#include "tool/call/number.h"
#include "tool/diagnostic.h"
#include "tool/registry/interface_query.h"
#include "tool/registry/manager_answer.h"

namespace tulkan {

void runCall(ServiceManager& manager, int argc, char* argv[], int& argIndex, Outcome& outcome) {
  ++argIndex;
  if (argc - argIndex < 2) {
    report(argIndex >= argc ? "No service specified for call" : "No code specified for call");
    outcome.usageError();
    return;
  }
  const char* serviceName = argv[argIndex++];
  sp<IBinder> target;
  if (!lookUp(manager, String16(serviceName), &target, outcome)) return;
  int32_t queried = kOk;
  const String16 interfaceName = queryInterfaceName(target, &queried);
  const uint32_t code = parseNumber(argv[argIndex++]);
  if (isDeliveryFailure(queried)) {
    report("Service ", serviceName, " does not answer: ", statusText(queried).c_str());
    outcome.exitStatus = kExitUsage;
    return;
  }
  // A service that answered the query with an error or without a name is as good as none.
  if (target == nullptr || interfaceName.empty()) {
    report("Service ", serviceName, " does not exist");
    outcome.exitStatus = kExitUsage;
    return;
  }

  Parcel data;
  data.writeInterfaceToken(interfaceName);
  // A wrong word sends nothing: the items before it are not the call the user meant.
  const Status written = writeCallArguments(data, argc, argv, argIndex);
  if (!written.ok()) {
    report(written.message().c_str());
    outcome.usageError();
    return;
  }
  Parcel reply;
  const int32_t status = target->sendTransaction(code, data, reply, 0);
  aout << "Result: ";
  reply.print(aout, 0);
  aout << endl;
  // The reply shows why a transaction failed; a call that got no answer at all also fails the
  // run, while any status the service itself answered with is its reply.
  if (isDeliveryFailure(status)) outcome.exitStatus = kExitUsage;
}

}  // namespace tulkan
