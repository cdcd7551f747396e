#pragma once

// The command line of tulkand:
//   tulkand [--socket PATH] [--daemonize] [--max-connections N] [--max-connections-per-user N]
//   tulkand --help | --version

#include <string>

#include "daemon/server.h"
#include "platform/service_manager.h"

namespace tulkan {

inline constexpr char kDaemonUsage[] =
    "usage: tulkand [--socket PATH] [--daemonize] [--max-connections N] "
    "[--max-connections-per-user N]\n"
    "       tulkand --help | --version";
/// What --version prints. The build defines TULKAN_VERSION as the project's version.
inline constexpr char kDaemonVersion[] = "tulkand " TULKAN_VERSION;

struct DaemonOptions {
  std::string socketPath = kDefaultServiceManagerPath;
  bool daemonize = false;
  ServerLimits limits;
  /// Whether --max-connections was given: otherwise the limit follows the descriptors the daemon
  /// may open.
  bool maxConnectionsGiven = false;
  /// --help or --version was given: print kDaemonUsage or kDaemonVersion and serve nothing.
  bool showHelp = false;
  bool showVersion = false;
};

/// Reads the command line. --help and --version end it: the words after them are not read.
/// Returns false, with *error naming the word at fault, when an option is unknown, lacks its value,
/// or has a value that is not a whole number from 1 to 1,000,000.
bool parseDaemonOptions(int argc, char* argv[], DaemonOptions* options, std::string* error);

}  // namespace tulkan
