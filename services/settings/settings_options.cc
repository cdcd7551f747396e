#include "services/settings/settings_options.h"

#include <cstring>
#include <string>
#include <utility>

namespace tulkan {

Status parseSettingsOptions(int argc, char* argv[], SettingsOptions* options) {
  SettingsOptions parsed;
  bool named = false;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const bool option = !optionsEnded && argv[i][0] == '-';
    if (option && std::strcmp(argv[i], "--") == 0) {
      optionsEnded = true;
    } else if (option && std::strcmp(argv[i], "--daemonize") == 0) {
      parsed.daemonize = true;
    } else if (!option && !named) {
      parsed.name = argv[i];
      named = true;
    } else {
      return Status(kInvalidName, std::string("unexpected argument ") + argv[i]);
    }
  }
  *options = std::move(parsed);
  return Status();
}

}  // namespace tulkan
