#include "tool/call/arguments.h"

#include <cstring>
#include <string>

#include "platform/api/ibinder.h"
#include "tool/call/intent.h"
#include "tool/call/number.h"

namespace tulkan {

Status writeCallArguments(Parcel& data, int argc, char* argv[], int& argIndex) {
  while (argIndex < argc) {
    const char* keyword = argv[argIndex];
    if (std::strcmp(keyword, "i32") == 0) {
      if (argIndex + 1 >= argc) {
        return Status(kInvalidName, "no integer supplied for 'i32'");
      }
      data.writeInt32(static_cast<int32_t>(parseNumber(argv[argIndex + 1])));
      argIndex += 2;
    } else if (std::strcmp(keyword, "s16") == 0) {
      if (argIndex + 1 >= argc) {
        return Status(kInvalidName, "no string supplied for 's16'");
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
      return Status(kInvalidName, std::string("unknown option ") + keyword);
    }
  }
  return Status();
}

}  // namespace tulkan
