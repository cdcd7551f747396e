// tulkan-settings: hosts an in-memory settings store under a name, "settings" unless given.
//   tulkan-settings [--daemonize] [NAME]

#include <errno.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "platform/binder.h"
#include "platform/detach.h"
#include "platform/service_host.h"
#include "platform/text.h"
#include "services/settings/settings_store.h"

namespace tulkan {
namespace {

constexpr char kUsage[] = "usage: tulkan-settings [--daemonize] [NAME]";

int runSettings(int argc, char* argv[]) {
  bool daemonize = false;
  const char* name = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--daemonize") == 0) {
      daemonize = true;
    } else if (argv[i][0] != '-' && name == nullptr) {
      name = argv[i];
    } else {
      aerr << "tulkan-settings: unexpected argument " << argv[i] << endl << kUsage << endl;
      return 1;
    }
  }
  if (name == nullptr) name = "settings";

  // Connect to the service manager, register the store under its name, then serve.
  const sp<ServiceHost> host = ServiceHost::connect();
  if (host == nullptr) {
    aerr << "tulkan-settings: no service manager answers at " << serviceManagerPath().c_str()
         << endl;
    return 1;
  }
  const int32_t status =
      host->registerService(String16(name), makeShared<SettingsStore>(::geteuid()));
  if (status != kOk) {
    aerr << "tulkan-settings: cannot register " << name << ": " << statusText(status).c_str()
         << endl;
    return 1;
  }
  // Detaching only now tells whoever started the program that the name is registered.
  if (daemonize && !detachProcess()) {
    aerr << "tulkan-settings: cannot fork: " << std::strerror(errno) << endl;
    return 1;
  }
  // serve() outlives a restart of the manager, the values with it: it returns when no manager
  // came back in time, or when a new one gave the name to another process meanwhile.
  [[maybe_unused]] const Status served = host->serve();
  if (!host->lostNames().empty()) {
    aerr << "tulkan-settings: cannot register " << name << ": "
         << statusText(host->lostNames().front().status).c_str() << endl;
    return 1;
  }
  aerr << "tulkan-settings: the service manager closed the connection" << endl;
  return 1;
}

}  // namespace
}  // namespace tulkan

int main(int argc, char* argv[]) { return tulkan::runSettings(argc, argv); }
