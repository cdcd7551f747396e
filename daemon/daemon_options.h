#pragma once

// The command line of tulkand:
//   tulkand [--socket PATH] [--daemonize] [--max-connections N] [--max-connections-per-user N]
//           [--policy-dir DIR]
//   tulkand --check-policy [DIR]
//   tulkand --help | --version

#include <sys/resource.h>

#include <string>

#include "daemon/policy_folder.h"
#include "daemon/server.h"
#include "platform/api/status.h"
#include "platform/internal/command_line.h"
#include "platform/internal/protocol.h"

namespace tulkan {

inline constexpr char kDaemonUsage[] =
    "usage: tulkand [--socket PATH] [--daemonize] [--max-connections N] "
    "[--max-connections-per-user N]\n"
    "               [--policy-dir DIR]\n"
    "       tulkand --check-policy [DIR]\n"
    "       tulkand --help | --version";
/// What --version prints. The build defines TULKAN_VERSION as the project's version.
inline constexpr char kDaemonVersion[] = "tulkand " TULKAN_VERSION;

/// With --help or --version (see StandardOptions) it serves nothing.
struct DaemonOptions : StandardOptions {
  std::string socketPath = kDefaultServiceManagerPath;
  bool daemonize = false;
  ServerLimits limits;
  /// Whether --max-connections was given: otherwise the limit follows the descriptors the daemon
  /// may open.
  bool maxConnectionsGiven = false;
  /// The policy folder: --policy-dir, or the DIR after --check-policy.
  std::string policyFolder = kDefaultPolicyFolder;
  /// Whether a folder was named: a folder named must exist, the default one need not.
  bool policyFolderGiven = false;
  /// --check-policy: read the folder, print its rules or its errors, and serve nothing.
  bool checkPolicy = false;
};

/// Reads the command line into *options, as readCommandLine does: --help and --version end it, the
/// words after them not read; the daemon takes no word that is not an option, before "--" or
/// after it, but the one folder after --check-policy. Fails with kInvalidName, the message naming
/// the word at fault and *options left alone, when an option is unknown, lacks its value, or has
/// a limit that is not a whole number from 1 to 1,000,000, or at any other word.
Status parseDaemonOptions(int argc, char* argv[], DaemonOptions* options);

/// Fits the clients in the `descriptors` open files the daemon is allowed (see connectionsWithin),
/// so that accepting never runs out of them: a --max-connections given beyond them fails with
/// kInvalidName and leaves *options alone, the default one is lowered to them.
Status fitConnectionsToDescriptors(rlim_t descriptors, DaemonOptions* options);

}  // namespace tulkan
