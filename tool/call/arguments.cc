/*
 * Turns the words after a service name on a command line into typed call arguments, and later
 * writes those arguments into a parcel. readCallWords takes the service name and code, then
 * readCallArguments reads keyword and value pairs into a vector of CallArgument variants.
 * writeCallArguments visits that vector in order. Descriptors are opened or duplicated while the
 * words are read, so the vector owns them until they are written.
 */
#include "tool/call/arguments.h"

#include <errno.h>
#include <fcntl.h>

#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "platform/api/ibinder.h"
#include "tool/call/number.h"

namespace tulkan {
namespace {

Status argumentError(const std::string& message) { return Status(kInvalidName, message); }

// Reads a word that must be wholly a decimal number, as strtod (or strtof) reads it.
template <typename Number>
Status readNumber(const char* keyword, const char* word, std::vector<CallArgument>* arguments) {
  char* end = nullptr;
  // strtof is used for float so that the value is not rounded through double first.
  const Number value =
      std::is_same_v<Number, float> ? std::strtof(word, &end) : std::strtod(word, &end);
  // A word with trailing text, such as "2.5x", leaves end at 'x' and is refused; an empty word
  // leaves end at word.
  if (end == word || *end != '\0') {
    return argumentError(std::string("not a number for '") + keyword + "': " + word);
  }
  arguments->emplace_back(value);
  return Status();
}

Status openPath(const char* path, std::vector<CallArgument>* arguments) {
  // Opened without blocking, so that a FIFO with no writer cannot hang the tool; the service gets
  // a descriptor that blocks as files do.
  UniqueFd opened(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  // When open fails, fcntl is not called and flags is -1, so the errno reported is the one open
  // set.
  const int flags = opened.valid() ? ::fcntl(opened.get(), F_GETFL) : -1;
  if (flags < 0 || ::fcntl(opened.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) {
    return argumentError(std::string("cannot open ") + path + " for 'fd': " + std::strerror(errno));
  }
  arguments->emplace_back(std::move(opened));
  return Status();
}

Status duplicateDescriptor(const char* word, std::vector<CallArgument>* arguments) {
  char* end = nullptr;
  errno = 0;
  const long number = std::strtol(word, &end, 10);
  // errno catches values that overflow long. The INT32_MAX bound keeps the value intact through
  // the cast to int. For example, "-1" and "3x" are refused.
  if (end == word || *end != '\0' || errno != 0 || number < 0 || number > INT32_MAX) {
    return argumentError(std::string("not a descriptor number for 'fdnum': ") + word);
  }
  // Duplicating leaves the caller's own descriptor open, and close-on-exec keeps the copy out of
  // programs the tool runs.
  UniqueFd duplicate(::fcntl(static_cast<int>(number), F_DUPFD_CLOEXEC, 0));
  if (!duplicate.valid()) {
    return argumentError(std::string("cannot pass descriptor ") + word +
                         " for 'fdnum': " + std::strerror(errno));
  }
  arguments->emplace_back(std::move(duplicate));
  return Status();
}

}  // namespace

Status readCallArguments(int argc, char* argv[], int& argIndex,
                         std::vector<CallArgument>* arguments) {
  // Reads every remaining word. Each keyword takes one value word, except null and intent. The
  // first failure returns with argIndex still at the failing keyword, and the arguments read
  // before it stay in the vector.
  while (argIndex < argc) {
    const char* keyword = argv[argIndex];
    if (std::strcmp(keyword, "i32") == 0) {
      if (argIndex + 1 >= argc) {
        return Status(kInvalidName, "no integer supplied for 'i32'");
      }
      // i32 takes the lenient parse from number.h, while f32 and f64 refuse any word that is not
      // wholly a number.
      arguments->emplace_back(static_cast<int32_t>(parseLenientDecimal32(argv[argIndex + 1])));
      argIndex += 2;
    } else if (std::strcmp(keyword, "i64") == 0) {
      if (argIndex + 1 >= argc) return argumentError("no integer supplied for 'i64'");
      arguments->emplace_back(static_cast<int64_t>(parseLenientDecimal64(argv[argIndex + 1])));
      argIndex += 2;
    } else if (std::strcmp(keyword, "f32") == 0 || std::strcmp(keyword, "f64") == 0) {
      if (argIndex + 1 >= argc) {
        return argumentError(std::string("no number supplied for '") + keyword + "'");
      }
      // keyword[1] is '3' only for "f32".
      const Status read = keyword[1] == '3'
                              ? readNumber<float>(keyword, argv[argIndex + 1], arguments)
                              : readNumber<double>(keyword, argv[argIndex + 1], arguments);
      if (!read.ok()) return read;
      argIndex += 2;
    } else if (std::strcmp(keyword, "fd") == 0) {
      if (argIndex + 1 >= argc) return argumentError("no path supplied for 'fd'");
      const Status opened = openPath(argv[argIndex + 1], arguments);
      if (!opened.ok()) return opened;
      argIndex += 2;
    } else if (std::strcmp(keyword, "fdnum") == 0) {
      if (argIndex + 1 >= argc) return argumentError("no descriptor supplied for 'fdnum'");
      const Status duplicated = duplicateDescriptor(argv[argIndex + 1], arguments);
      if (!duplicated.ok()) return duplicated;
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
      // readIntentArgs moves argIndex past the words it reads itself.
      ++argIndex;
      arguments->emplace_back(readIntentArgs(argc, argv, argIndex));
    } else {
      return Status(kInvalidName, std::string("unknown option ") + keyword);
    }
  }
  return Status();
}

Status readCallWords(int argc, char* argv[], int& argIndex, CallWords* call) {
  // If no words are left, the service name is missing; if only one is left, the code is missing.
  // For example, argc 5 with argIndex 4 gives kNoCodeForCall.
  if (argc - argIndex < 2) {
    return Status(kInvalidName, argIndex >= argc ? kNoServiceForCall : kNoCodeForCall);
  }
  call->serviceName = argv[argIndex++];
  call->code = parseLenientDecimal32(argv[argIndex++]);
  // An argument error is kept in call rather than returned, so the service name and code still
  // come back with an OK status.
  call->argumentError = readCallArguments(argc, argv, argIndex, &call->arguments);
  return Status();
}

void writeCallArguments(Parcel& data, std::vector<CallArgument>& arguments) {
  for (CallArgument& argument : arguments) {
    // Arguments are written in the order they were read, so the parcel follows the order of the
    // command line.
    std::visit(
        [&data](auto& value) {
          using Type = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<Type, int32_t>) {
            data.writeInt32(value);
          } else if constexpr (std::is_same_v<Type, int64_t>) {
            data.writeInt64(value);
          } else if constexpr (std::is_same_v<Type, float>) {
            data.writeFloat(value);
          } else if constexpr (std::is_same_v<Type, double>) {
            data.writeDouble(value);
          } else if constexpr (std::is_same_v<Type, UniqueFd>) {
            // Each descriptor is handed to the parcel with std::move.
            data.writeFileDescriptor(std::move(value));
          } else if constexpr (std::is_same_v<Type, std::string>) {
            data.writeString16(String16(value.c_str()));
          } else if constexpr (std::is_same_v<Type, std::nullptr_t>) {
            data.writeStrongBinder(nullptr);
          } else {
            // The only alternative left here is the intent.
            writeIntent(data, value);
          }
        },
        argument);
  }
}

}  // namespace tulkan
