#pragma once

// The command line of tulkan-settings:
//   tulkan-settings [--daemonize] [--] [NAME]
//   tulkan-settings --help | --version

#include <string>

#include "platform/api/status.h"
#include "platform/internal/command_line.h"

namespace tulkan {

inline constexpr char kSettingsUsage[] =
    "usage: tulkan-settings [--daemonize] [NAME]\n"
    "       tulkan-settings --help | --version";
/// What --version prints. The build defines TULKAN_VERSION as the project's version.
inline constexpr char kSettingsVersion[] = "tulkan-settings " TULKAN_VERSION;

/// With --help or --version (see StandardOptions) it registers nothing.
struct SettingsOptions : StandardOptions {
  bool daemonize = false;
  /// The name the store is registered under.
  std::string name = "settings";
};

/// Reads the command line into *options, as readCommandLine does: --daemonize may come anywhere,
/// more than once, until "--": the word after that is the NAME, even one that starts with '-'.
/// --help and --version end the command line: the words after them are not read. Fails with
/// kInvalidName, leaving *options alone, at a second NAME ("unexpected argument WORD") or at a
/// word before "--" that starts with '-' and is not one of those options ("unknown option WORD").
Status parseSettingsOptions(int argc, char* argv[], SettingsOptions* options);

}  // namespace tulkan
