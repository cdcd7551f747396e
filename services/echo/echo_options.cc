#include "services/echo/echo_options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace tulkan {
namespace {

// Reads a whole word as a decimal number within [minimum, maximum].
bool parseNumber(const char* word, long long minimum, long long maximum, long long* value) {
  char* end = nullptr;
  errno = 0;
  *value = std::strtoll(word, &end, 10);
  return *word != '\0' && *end == '\0' && errno == 0 && *value >= minimum && *value <= maximum;
}

}  // namespace

Status parseEchoOptions(int argc, char* argv[], EchoOptions* options) {
  EchoOptions parsed;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const char* word = argv[i];
    if (optionsEnded || word[0] != '-') {
      const char* equals = std::strchr(word, '=');
      if (equals == nullptr) {
        parsed.services.push_back({word, kDefaultEchoInterface});
      } else {
        parsed.services.push_back({std::string(word, equals), equals + 1});
      }
      continue;
    }
    const std::string option = word;
    if (option == "--") {
      optionsEnded = true;
      continue;
    }
    if (readStandardOption(option, &parsed)) {
      *options = std::move(parsed);
      return Status();
    }
    if (option == "--daemonize") {
      parsed.daemonize = true;
      continue;
    }
    if (option != "--log" && option != "--query-status" && option != "--exit-on") {
      return Status(kInvalidName, "unknown option " + option);
    }
    if (i + 1 == argc) {
      return Status(kInvalidName, "no value given for " + option);
    }
    const char* value = argv[++i];
    long long number = 0;
    if (option == "--log") {
      parsed.logPath = value;
    } else if (option == "--query-status") {
      if (!parseNumber(value, INT32_MIN, INT32_MAX, &number)) {
        return Status(kInvalidName,
                      "--query-status takes a 32-bit integer, not " + std::string(value));
      }
      parsed.queryStatus = static_cast<int32_t>(number);
    } else {
      if (!parseNumber(value, 0, UINT32_MAX, &number)) {
        return Status(kInvalidName,
                      "--exit-on takes a code from 0 to 4294967295, not " + std::string(value));
      }
      parsed.exitOnCode = static_cast<uint32_t>(number);
    }
  }
  if (parsed.services.empty()) {
    return Status(kInvalidName, "no service name given");
  }
  *options = std::move(parsed);
  return Status();
}

}  // namespace tulkan
