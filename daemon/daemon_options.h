#pragma once

// The command line of tulkand:
//   tulkand [--socket PATH] [--daemonize] [--max-connections N] [--max-connections-per-user N]

#include <string>

#include "daemon/server.h"
#include "platform/service_manager.h"

namespace tulkan {

inline constexpr char kDaemonUsage[] =
    "usage: tulkand [--socket PATH] [--daemonize] [--max-connections N] "
    "[--max-connections-per-user N]";

struct DaemonOptions {
  std::string socketPath = kDefaultServiceManagerPath;
  bool daemonize = false;
  ServerLimits limits;
  /// Whether --max-connections was given: otherwise the limit follows the descriptors the daemon
  /// may open.
  bool maxConnectionsGiven = false;
};

/// Reads the command line. Returns false, with *error naming the word at fault, when an option is
/// unknown, lacks its value, or has a value that is not a whole number from 1 to 1,000,000.
bool parseDaemonOptions(int argc, char* argv[], DaemonOptions* options, std::string* error);

}  // namespace tulkan
