// tulkand: the service manager daemon.

#include <errno.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "daemon/activation.h"
#include "daemon/daemon_options.h"
#include "daemon/listener.h"
#include "daemon/registry.h"
#include "daemon/request_handler.h"
#include "daemon/server.h"
#include "platform/detach.h"
#include "platform/service_manager.h"
#include "platform/text.h"

namespace tulkan {
namespace {

// Serving thousands of connections needs as many descriptors as the system allows this process.
// Returns the limit now in force.
rlim_t raiseDescriptorLimit() {
  rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = before;
  }
  return limit.rlim_cur;
}

// A daemon that any local user may reach must not end on a stray signal and leave its socket
// behind: SIGHUP, SIGUSR1 and SIGUSR2 would end it by default, and SIGPIPE on a write to a peer
// that went away. SIGTERM and SIGINT stay the signals that stop it (see Server::start). Returns
// false, with errno set, when a disposition cannot be set.
bool ignoreStraySignals() {
  for (const int number : {SIGHUP, SIGUSR1, SIGUSR2, SIGPIPE}) {
    if (::signal(number, SIG_IGN) == SIG_ERR) return false;
  }
  return true;
}

int runDaemon(int argc, char* argv[]) {
  DaemonOptions options;
  std::string error;
  if (!parseDaemonOptions(argc, argv, &options, &error)) {
    aerr << "tulkand: " << error.c_str() << endl << kDaemonUsage << endl;
    return 1;
  }
  if (options.showHelp || options.showVersion) {
    aout << (options.showHelp ? kDaemonUsage : kDaemonVersion) << endl;
    aout.flush();
    return 0;
  }
  if (!ignoreStraySignals()) {
    aerr << "tulkand: cannot ignore signals: " << std::strerror(errno) << endl;
    return 1;
  }
  // The connections must fit in the descriptors, so that accepting never runs out of them.
  const rlim_t descriptors = raiseDescriptorLimit();
  const size_t fitting = connectionsWithin(descriptors);
  if (options.maxConnectionsGiven && options.limits.maxConnections > fitting) {
    aerr << "tulkand: --max-connections "
         << static_cast<unsigned int>(options.limits.maxConnections)
         << " needs more descriptors than the " << static_cast<unsigned int>(descriptors)
         << " allowed: at most " << static_cast<unsigned int>(fitting) << endl;
    return 1;
  }
  if (options.limits.maxConnections > fitting) options.limits.maxConnections = fitting;
  const std::string& path = options.socketPath;
  const bool detach = options.daemonize;

  UniqueFd listener = takeActivatedListener(&error);
  // A socket handed over at start belongs to whoever made it: socketFile stays empty then, and its
  // file stays when the daemon ends.
  SocketFile socketFile;
  if (!listener.valid() && error.empty()) listener = openListener(path, &socketFile, &error);
  if (!listener.valid()) {
    aerr << "tulkand: " << error.c_str() << endl;
    return 1;
  }
  // Only the file this daemon made goes, through the folder it was made in.
  const auto removeSocket = [&socketFile] {
    std::string failure;
    if (!socketFile.removeIfStillOurs(&failure)) aerr << "tulkand: " << failure.c_str() << endl;
  };
  Registry registry;
  RequestHandler handler(registry, ::geteuid());
  Server server(std::move(listener), registry, handler, options.limits);
  // Signals are blocked before the caller learns the PID, so that a stop request sent at once is
  // handled like any later one.
  if (!server.start()) {
    aerr << "tulkand: cannot block the stop signals: " << std::strerror(errno) << endl;
    removeSocket();
    return 1;
  }
  if (detach && !detachProcess()) {
    aerr << "tulkand: cannot fork: " << std::strerror(errno) << endl;
    removeSocket();
    return 1;
  }
  const int status = server.run();
  removeSocket();
  return status;
}

}  // namespace
}  // namespace tulkan

int main(int argc, char* argv[]) { return tulkan::runDaemon(argc, argv); }
