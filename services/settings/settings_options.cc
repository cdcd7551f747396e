/*
 * Parses into a local SettingsOptions and moves it into *options only on success, so a failed
 * parse leaves the caller's options unchanged. The operand callback takes the first NAME and
 * refuses any later one.
 */
#include "services/settings/settings_options.h"

#include <string>
#include <utility>

namespace tulkan {

Status parseSettingsOptions(int argc, char* argv[], SettingsOptions* options) {
  SettingsOptions parsed;
  bool named = false;
  const CommandLineRules rules = {
      .options = {flagOption("--daemonize", &parsed.daemonize)},
      // One NAME at most.
      .takeOperand =
          [&parsed, &named](const std::string& word) {
            if (named) return false;
            parsed.name = word;
            named = true;
            return true;
          },
  };
  const Status status = readCommandLine(argc, argv, rules, &parsed);
  if (status.ok()) *options = std::move(parsed);
  return status;
}

}  // namespace tulkan
