#pragma once

// The command line of tulkan-echo:
//   tulkan-echo [--log FILE] [--query-status N] [--exit-on CODE] [--delay CODE=MILLISECONDS]...
//               [--daemonize] [--] NAME[=INTERFACE]...
//   tulkan-echo --help | --version

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/api/status.h"
#include "platform/internal/command_line.h"

namespace tulkan {

inline constexpr char kEchoUsage[] =
    "usage: tulkan-echo [--log FILE] [--query-status N] [--exit-on CODE] "
    "[--delay CODE=MILLISECONDS]... [--daemonize] NAME[=INTERFACE]...\n"
    "       tulkan-echo --help | --version";
/// What --version prints. The build defines TULKAN_VERSION as the project's version.
inline constexpr char kEchoVersion[] = "tulkan-echo " TULKAN_VERSION;
inline constexpr char kDefaultEchoInterface[] = "tulkan.IEcho";

/// With --help or --version (see StandardOptions) it registers nothing.
struct EchoOptions : StandardOptions {
  struct Service {
    std::string name;
    std::string interfaceName;
  };
  std::string logPath;  // empty: no log
  int32_t queryStatus = 0;
  std::optional<uint32_t> exitOnCode;
  /// --delay: codes answered that long after they arrive; the last one given for a code counts.
  std::map<uint32_t, std::chrono::milliseconds> delays;
  bool daemonize = false;
  std::vector<Service> services;
};

/// Reads the command line into *options, as readCommandLine does: a word that begins with '-' is
/// an option wherever it stands among the names, until "--": every word after that is a NAME.
/// --help and --version end the command line: the words after them are not read and no NAME is
/// needed. Fails with kInvalidName, naming the word at fault and leaving *options alone, when an
/// option is unknown, lacks its value or has a value that is not a whole decimal number in its
/// range (for --delay: two, joined by '='), or when no NAME is given.
Status parseEchoOptions(int argc, char* argv[], EchoOptions* options);

}  // namespace tulkan
