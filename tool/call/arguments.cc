#include "tool/call/arguments.h"

#include <cstring>
#include <type_traits>

#include "platform/api/ibinder.h"
#include "tool/call/number.h"

namespace tulkan {

Status readCallArguments(int argc, char* argv[], int& argIndex,
                         std::vector<CallArgument>* arguments) {
  while (argIndex < argc) {
    const char* keyword = argv[argIndex];
    if (std::strcmp(keyword, "i32") == 0) {
      if (argIndex + 1 >= argc) {
        return Status(kInvalidName, "no integer supplied for 'i32'");
      }
      arguments->emplace_back(static_cast<int32_t>(parseLenientDecimal32(argv[argIndex + 1])));
      argIndex += 2;
    } else if (std::strcmp(keyword, "s16") == 0) {
      if (argIndex + 1 >= argc) {
        return Status(kInvalidName, "no string supplied for 's16'");
      }
      arguments->emplace_back(std::string(argv[argIndex + 1]));
      argIndex += 2;
    } else if (std::strcmp(keyword, "null") == 0) {
      arguments->emplace_back(nullptr);
      ++argIndex;
    } else if (std::strcmp(keyword, "intent") == 0) {
      ++argIndex;
      arguments->emplace_back(readIntentArgs(argc, argv, argIndex));
    } else {
      return Status(kInvalidName, std::string("unknown option ") + keyword);
    }
  }
  return Status();
}

Status readCallWords(int argc, char* argv[], int& argIndex, CallWords* call) {
  if (argc - argIndex < 2) {
    return Status(kInvalidName, argIndex >= argc ? kNoServiceForCall : kNoCodeForCall);
  }
  call->serviceName = argv[argIndex++];
  call->code = parseLenientDecimal32(argv[argIndex++]);
  call->argumentError = readCallArguments(argc, argv, argIndex, &call->arguments);
  return Status();
}

void writeCallArguments(Parcel& data, const std::vector<CallArgument>& arguments) {
  for (const CallArgument& argument : arguments) {
    std::visit(
        [&data](const auto& value) {
          using Type = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<Type, int32_t>) {
            data.writeInt32(value);
          } else if constexpr (std::is_same_v<Type, std::string>) {
            data.writeString16(String16(value.c_str()));
          } else if constexpr (std::is_same_v<Type, std::nullptr_t>) {
            data.writeStrongBinder(nullptr);
          } else {
            writeIntent(data, value);
          }
        },
        argument);
  }
}

}  // namespace tulkan
