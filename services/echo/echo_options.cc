#include "services/echo/echo_options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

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

bool parseEchoOptions(int argc, char* argv[], EchoOptions* options, std::string* error) {
  int i = 1;
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
    const std::string option = argv[i];
    if (option == "--") {
      ++i;
      break;
    }
    if (option == "--help" || option == "--version") {
      (option == "--help" ? options->showHelp : options->showVersion) = true;
      return true;
    }
    if (option == "--daemonize") {
      options->daemonize = true;
      continue;
    }
    if (option != "--log" && option != "--query-status" && option != "--exit-on") {
      *error = "unknown option " + option;
      return false;
    }
    if (i + 1 == argc) {
      *error = "no value given for " + option;
      return false;
    }
    const char* value = argv[++i];
    long long number = 0;
    if (option == "--log") {
      options->logPath = value;
    } else if (option == "--query-status") {
      if (!parseNumber(value, INT32_MIN, INT32_MAX, &number)) {
        *error = "--query-status takes a 32-bit integer, not " + std::string(value);
        return false;
      }
      options->queryStatus = static_cast<int32_t>(number);
    } else {
      if (!parseNumber(value, 0, UINT32_MAX, &number)) {
        *error = "--exit-on takes a code from 0 to 4294967295, not " + std::string(value);
        return false;
      }
      options->exitOnCode = static_cast<uint32_t>(number);
    }
  }
  for (; i < argc; ++i) {
    const char* word = argv[i];
    const char* equals = std::strchr(word, '=');
    if (equals == nullptr) {
      options->services.push_back({word, kDefaultEchoInterface});
    } else {
      options->services.push_back({std::string(word, equals), equals + 1});
    }
  }
  if (options->services.empty()) {
    *error = "no service name given";
    return false;
  }
  return true;
}

}  // namespace tulkan
