#include "daemon/daemon_options.h"

#include <cstddef>
#include <string>
#include <utility>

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

Status parseDaemonOptions(int argc, char* argv[], DaemonOptions* options) {
  DaemonOptions parsed;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (readStandardOption(option, &parsed)) break;
    // "--" ends the options, and the daemon takes no other words.
    if (option == "--") {
      if (i + 1 < argc) return Status(kInvalidName, "unknown argument " + std::string(argv[i + 1]));
      break;
    }
    if (option == "--daemonize") {
      parsed.daemonize = true;
      continue;
    }
    if (option != "--socket" && option != "--max-connections" &&
        option != "--max-connections-per-user") {
      return Status(kInvalidName, "unknown argument " + option);
    }
    if (i + 1 == argc) return Status(kInvalidName, "no value given for " + option);
    const char* value = argv[++i];
    if (option == "--socket") {
      parsed.socketPath = value;
      continue;
    }
    size_t* limit = option == "--max-connections" ? &parsed.limits.maxConnections
                                                  : &parsed.limits.maxConnectionsPerUser;
    if (!parseLimit(value, limit)) {
      return Status(kInvalidName, option + " takes a number from 1 to 1000000, not " + value);
    }
    if (option == "--max-connections") parsed.maxConnectionsGiven = true;
  }
  *options = std::move(parsed);
  return Status();
}

Status fitConnectionsToDescriptors(rlim_t descriptors, DaemonOptions* options) {
  const size_t fitting = connectionsWithin(descriptors);
  size_t& maxConnections = options->limits.maxConnections;
  if (maxConnections <= fitting) return Status();
  if (options->maxConnectionsGiven) {
    return Status(kInvalidName, "--max-connections " + std::to_string(maxConnections) +
                                    " needs more descriptors than the " +
                                    std::to_string(descriptors) + " allowed: at most " +
                                    std::to_string(fitting));
  }
  maxConnections = fitting;
  return Status();
}

}  // namespace tulkan
