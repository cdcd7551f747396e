#include "tool/call/call.h"

#include <string>

#include "platform/api/status.h"
#include "platform/api/text.h"
#include "tool/call/arguments.h"
#include "tool/diagnostic.h"
#include "tool/registry/interface_query.h"
#include "tool/registry/manager_answer.h"

namespace tulkan {
namespace {

// Looks the service up and asks it for its interface name, into *target and *interfaceName.
// Returns false, with the failure reported and the exit status set, when the service cannot be
// called.
bool findService(ServiceManager& manager, const std::string& serviceName, sp<IBinder>* target,
                 String16* interfaceName, Outcome& outcome) {
  if (!lookUp(manager, String16(serviceName.c_str()), target, outcome)) return false;
  int32_t queried = kOk;
  *interfaceName = queryInterfaceName(*target, &queried);
  if (isDeliveryFailure(queried)) {
    report("Service ", serviceName.c_str(), " does not answer: ", statusText(queried).c_str());
    outcome.exitStatus = kExitUsage;
    return false;
  }
  // A service that answered the query with an error or without a name is as good as none.
  if (*target == nullptr || interfaceName->empty()) {
    report("Service ", serviceName.c_str(), " does not exist");
    outcome.exitStatus = kExitUsage;
    return false;
  }
  return true;
}

}  // namespace

void runCall(ServiceManager& manager, int argc, char* argv[], int& argIndex, Outcome& outcome) {
  ++argIndex;
  CallWords call;
  const Status read = readCallWords(argc, argv, argIndex, &call);
  if (!read.ok()) {
    report(read.message().c_str());
    outcome.usageError();
    return;
  }
  sp<IBinder> target;
  String16 interfaceName;
  if (!findService(manager, call.serviceName, &target, &interfaceName, outcome)) return;
  // A wrong word sends nothing: the items before it are not the call the user meant.
  if (!call.argumentError.ok()) {
    report(call.argumentError.message().c_str());
    outcome.usageError();
    return;
  }

  Parcel data;
  data.writeInterfaceToken(interfaceName);
  writeCallArguments(data, call.arguments);
  if (data.hasError()) {
    report("too many descriptors for one call: at most ",
           std::to_string(kMaxParcelDescriptors).c_str());
    outcome.usageError();
    return;
  }
  Parcel reply;
  const int32_t status = target->sendTransaction(call.code, data, reply, 0);
  aout << "Result: ";
  reply.print(aout, 0);
  aout << endl;
  // The reply shows why a transaction failed; a call that got no answer at all also fails the
  // run, while any status the service itself answered with is its reply.
  if (isDeliveryFailure(status)) outcome.exitStatus = kExitUsage;
}

}  // namespace tulkan
