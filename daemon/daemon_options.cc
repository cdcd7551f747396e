#include "daemon/daemon_options.h"

#include <cstring>

namespace tulkan {
namespace {

constexpr size_t kMaxLimit = 1000000;

// Reads a whole word of decimal digits as a number from 1 to kMaxLimit.
bool parseLimit(const char* word, size_t* value) {
  size_t number = 0;
  for (const char* at = word; *at != '\0'; ++at) {
    if (*at < '0' || *at > '9') return false;
    number = number * 10 + static_cast<size_t>(*at - '0');
    if (number > kMaxLimit) return false;
  }
  if (*word == '\0' || number == 0) return false;
  *value = number;
  return true;
}

}  // namespace

bool parseDaemonOptions(int argc, char* argv[], DaemonOptions* options, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--help" || option == "--version") {
      (option == "--help" ? options->showHelp : options->showVersion) = true;
      return true;
    }
    if (option == "--daemonize") {
      options->daemonize = true;
      continue;
    }
    if (option != "--socket" && option != "--max-connections" &&
        option != "--max-connections-per-user") {
      *error = "unknown argument " + option;
      return false;
    }
    if (i + 1 == argc) {
      *error = "no value given for " + option;
      return false;
    }
    const char* value = argv[++i];
    if (option == "--socket") {
      options->socketPath = value;
      continue;
    }
    size_t* limit = option == "--max-connections" ? &options->limits.maxConnections
                                                  : &options->limits.maxConnectionsPerUser;
    if (!parseLimit(value, limit)) {
      *error = option + " takes a number from 1 to 1000000, not " + value;
      return false;
    }
    if (option == "--max-connections") options->maxConnectionsGiven = true;
  }
  return true;
}

}  // namespace tulkan
