#pragma once

// The command line of tulkan-echo:
//   tulkan-echo [--log FILE] [--query-status N] [--exit-on CODE] [--daemonize] NAME[=INTERFACE]...
//   tulkan-echo --help | --version

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tulkan {

inline constexpr char kEchoUsage[] =
    "usage: tulkan-echo [--log FILE] [--query-status N] [--exit-on CODE] [--daemonize] "
    "NAME[=INTERFACE]...\n"
    "       tulkan-echo --help | --version";
/// What --version prints. The build defines TULKAN_VERSION as the project's version.
inline constexpr char kEchoVersion[] = "tulkan-echo " TULKAN_VERSION;
inline constexpr char kDefaultEchoInterface[] = "tulkan.IEcho";

struct EchoOptions {
  struct Service {
    std::string name;
    std::string interfaceName;
  };
  std::string logPath;  // empty: no log
  int32_t queryStatus = 0;
  std::optional<uint32_t> exitOnCode;
  bool daemonize = false;
  std::vector<Service> services;
  /// --help or --version was given: print kEchoUsage or kEchoVersion and register nothing.
  bool showHelp = false;
  bool showVersion = false;
};

/// Reads the command line. --help and --version, among the options, end it: the words after them
/// are not read and no NAME is needed. Returns false, with *error naming the word at fault, when an
/// option is unknown, lacks its value or has a value that is not a number, or when no NAME is
/// given.
bool parseEchoOptions(int argc, char* argv[], EchoOptions* options, std::string* error);

}  // namespace tulkan
