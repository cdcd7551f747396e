#include "tool/call/call.h"

#include <cstring>

#include "platform/text.h"
#include "tool/call/intent.h"
#include "tool/call/number.h"
#include "tool/diagnostic.h"
#include "tool/registry/interface_query.h"

namespace tulkan {
namespace {

// Appends one item per argument, from argIndex on. Returns false, having reported it, at the
// first argument that is wrong; the items before it stay written.
bool writeArguments(Parcel& data, int argc, char* argv[], int& argIndex) {
  while (argIndex < argc) {
    const char* keyword = argv[argIndex];
    if (std::strcmp(keyword, "i32") == 0) {
      if (argIndex + 1 >= argc) {
        report("no integer supplied for 'i32'");
        return false;
      }
      data.writeInt32(static_cast<int32_t>(parseNumber(argv[argIndex + 1])));
      argIndex += 2;
    } else if (std::strcmp(keyword, "s16") == 0) {
      if (argIndex + 1 >= argc) {
        report("no string supplied for 's16'");
        return false;
      }
      data.writeString16(String16(argv[argIndex + 1]));
      argIndex += 2;
    } else if (std::strcmp(keyword, "null") == 0) {
      data.writeStrongBinder(nullptr);
      ++argIndex;
    } else if (std::strcmp(keyword, "intent") == 0) {
      ++argIndex;
      writeIntent(data, readIntentArgs(argc, argv, argIndex));
    } else {
      report("unknown option ", keyword);
      return false;
    }
  }
  return true;
}

}  // namespace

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
  if (!writeArguments(data, argc, argv, argIndex)) outcome.usageError();
  // The status is not examined: a failed transaction shows in the rendered reply.
  target->sendTransaction(code, data, reply, 0);
  aout << "Result: ";
  reply.print(aout, 0);
  aout << endl;
}

}  // namespace tulkan
