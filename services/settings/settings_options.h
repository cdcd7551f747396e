#pragma once

// The command line of tulkan-settings:
//   tulkan-settings [--daemonize] [--] [NAME]

#include <string>

#include "platform/api/status.h"

namespace tulkan {

inline constexpr char kSettingsUsage[] = "usage: tulkan-settings [--daemonize] [NAME]";

struct SettingsOptions {
  bool daemonize = false;
  /// The name the store is registered under.
  std::string name = "settings";
};

/// Reads the command line into *options. --daemonize may come anywhere, more than once, until "--":
/// the word after that is the NAME, even one that starts with '-'. Fails with "unexpected argument
/// WORD", leaving *options alone, at a second NAME or at a word before "--" that starts with '-'
/// and is not --daemonize.
Status parseSettingsOptions(int argc, char* argv[], SettingsOptions* options);

}  // namespace tulkan
