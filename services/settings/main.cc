// tulkan-settings: hosts an in-memory settings store under a name, "settings" unless given.
//   tulkan-settings [--daemonize] [--] [NAME]
//   tulkan-settings --help | --version

#include <unistd.h>

#include <optional>

#include "platform/internal/command_line.h"
#include "services/hosting.h"
#include "services/settings/settings_options.h"
#include "services/settings/settings_store.h"

namespace tulkan {
namespace {

constexpr char kProgram[] = "tulkan-settings";

int runSettings(int argc, char* argv[]) {
  SettingsOptions options;
  const Status parsed = parseSettingsOptions(argc, argv, &options);
  if (const std::optional<int> ended =
          endsAtCommandLine(kProgram, parsed, options, kSettingsUsage, kSettingsVersion)) {
    return *ended;
  }
  // The values live as long as the process, through restarts of the manager.
  printFailure(kProgram, hostServices({{options.name, makeShared<SettingsStore>(::geteuid())}},
                                      options.daemonize));
  return 1;
}

}  // namespace
}  // namespace tulkan

int main(int argc, char* argv[]) { return tulkan::runSettings(argc, argv); }
