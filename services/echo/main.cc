// tulkan-echo: hosts services that echo every transaction, for demos and for testing callers.

#include <fcntl.h>
#include <signal.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/api/string16.h"
#include "platform/api/unique_fd.h"
#include "platform/internal/command_line.h"
#include "services/echo/echo_options.h"
#include "services/echo/echo_service.h"
#include "services/hosting.h"

namespace tulkan {
namespace {

constexpr char kProgram[] = "tulkan-echo";

int runEcho(int argc, char* argv[]) {
  EchoOptions options;
  const Status parsed = parseEchoOptions(argc, argv, &options);
  if (const std::optional<int> ended =
          endsAtCommandLine(kProgram, parsed, options, kEchoUsage, kEchoVersion)) {
    return *ended;
  }
  // A log reader that goes away (a FIFO closed at its other end) must not end the service: the
  // write then fails with EPIPE instead of raising SIGPIPE, and the line is dropped.
  if (::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
    printFailure(kProgram, Status::fromErrno("cannot ignore SIGPIPE"));
    return 1;
  }
  EchoBehaviour behaviour;
  behaviour.queryStatus = options.queryStatus;
  behaviour.exitOnCode = options.exitOnCode;
  behaviour.delays = options.delays;
  // Open as long as the program runs: the services write to it until the process ends.
  UniqueFd log;
  if (!options.logPath.empty()) {
    log.reset(::open(options.logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!log.valid()) {
      printFailure(kProgram, Status::fromErrno("cannot open log " + options.logPath));
      return 1;
    }
    behaviour.logFd = log.get();
  }

  std::vector<NamedService> services;
  for (const EchoOptions::Service& service : options.services) {
    services.push_back(
        {service.name, makeShared<EchoService>(
                           service.name, String16(service.interfaceName.c_str()), behaviour)});
  }
  printFailure(kProgram, hostServices(services, options.daemonize));
  return 1;
}

}  // namespace
}  // namespace tulkan

int main(int argc, char* argv[]) { return tulkan::runEcho(argc, argv); }
