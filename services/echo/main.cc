// tulkan-echo: hosts services that echo every transaction, for demos and for testing callers.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/binder.h"
#include "platform/detach.h"
#include "platform/service_host.h"
#include "platform/text.h"
#include "services/echo/echo_options.h"
#include "services/echo/echo_service.h"

namespace tulkan {
namespace {

int runEcho(int argc, char* argv[]) {
  EchoOptions options;
  std::string error;
  if (!parseEchoOptions(argc, argv, &options, &error)) {
    aerr << "tulkan-echo: " << error.c_str() << endl << kEchoUsage << endl;
    return 1;
  }
  if (options.showHelp || options.showVersion) {
    aout << (options.showHelp ? kEchoUsage : kEchoVersion) << endl;
    aout.flush();
    return 0;
  }
  // A log reader that goes away (a FIFO closed at its other end) must not end the service: the
  // write then fails with EPIPE instead of raising SIGPIPE, and the line is dropped.
  if (::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
    aerr << "tulkan-echo: cannot ignore SIGPIPE: " << std::strerror(errno) << endl;
    return 1;
  }
  EchoBehaviour behaviour;
  behaviour.queryStatus = options.queryStatus;
  behaviour.exitOnCode = options.exitOnCode;
  UniqueFd log;
  if (!options.logPath.empty()) {
    log.reset(::open(options.logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!log.valid()) {
      aerr << "tulkan-echo: cannot open log " << options.logPath.c_str() << ": "
           << std::strerror(errno) << endl;
      return 1;
    }
    behaviour.logFd = log.get();
  }

  const sp<ServiceHost> host = ServiceHost::connect();
  if (host == nullptr) {
    aerr << "tulkan-echo: no service manager answers at " << serviceManagerPath().c_str() << endl;
    return 1;
  }
  for (const EchoOptions::Service& service : options.services) {
    const sp<HostedObject> object =
        makeShared<EchoService>(service.name, String16(service.interfaceName.c_str()), behaviour);
    const int32_t status = host->registerService(String16(service.name.c_str()), object);
    if (status != kOk) {
      aerr << "tulkan-echo: cannot register " << service.name.c_str() << ": "
           << statusText(status).c_str() << endl;
      return 1;
    }
  }
  if (options.daemonize && !detachProcess()) {
    aerr << "tulkan-echo: cannot fork: " << std::strerror(errno) << endl;
    return 1;
  }
  // serve() outlives a restart of the manager: it returns when no manager came back in time, or
  // when a new one gave a name to another process meanwhile.
  [[maybe_unused]] const Status served = host->serve();
  if (host->lostNames().empty()) {
    aerr << "tulkan-echo: the service manager closed the connection" << endl;
    return 1;
  }
  for (const ServiceHost::LostName& lost : host->lostNames()) {
    for (const EchoOptions::Service& service : options.services) {
      if (String16(service.name.c_str()) != lost.name) continue;
      aerr << "tulkan-echo: cannot register " << service.name.c_str() << ": "
           << statusText(lost.status).c_str() << endl;
      break;
    }
  }
  return 1;
}

}  // namespace
}  // namespace tulkan

int main(int argc, char* argv[]) { return tulkan::runEcho(argc, argv); }
