#pragma once

// The command line of tulkan-echo:
//   tulkan-echo [--log FILE] [--query-status N] [--exit-on CODE] [--daemonize] NAME[=INTERFACE]...

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tulkan {

inline constexpr char kEchoUsage[] =
    "usage: tulkan-echo [--log FILE] [--query-status N] [--exit-on CODE] [--daemonize] "
    "NAME[=INTERFACE]...";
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
};

/// Reads the command line. Returns false, with *error naming the word at fault, when an option is
/// unknown, lacks its value or has a value that is not a number, or when no NAME is given.
bool parseEchoOptions(int argc, char* argv[], EchoOptions* options, std::string* error);

}  // namespace tulkan
