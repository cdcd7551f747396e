// tulkand: the service manager daemon.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/activation.h"
#include "daemon/daemon_options.h"
#include "daemon/denial_log.h"
#include "daemon/listener.h"
#include "daemon/policy.h"
#include "daemon/policy_folder.h"
#include "daemon/request_handler.h"
#include "daemon/server.h"
#include "daemon/service_table.h"
#include "daemon/watch_table.h"
#include "platform/api/detach.h"
#include "platform/api/status.h"
#include "platform/api/unique_fd.h"
#include "platform/internal/command_line.h"

namespace tulkan {
namespace {

// A daemon that any local user may reach must not end on a stray signal and leave its socket
// behind: SIGHUP, SIGUSR1 and SIGUSR2 would end it by default, and SIGPIPE on a write to a peer
// that went away. SIGTERM and SIGINT stay the signals that stop it, and SIGHUP, once serving,
// reloads the policy (see Server::start).
Status ignoreStraySignals() {
  for (const int number : {SIGHUP, SIGUSR1, SIGUSR2, SIGPIPE}) {
    if (::signal(number, SIG_IGN) == SIG_ERR) return Status::fromErrno("cannot ignore signals");
  }
  return Status();
}

// Serving thousands of clients needs as many descriptors as the system allows this process. Puts
// the limit now in force in *descriptors.
Status raiseDescriptorLimit(rlim_t* descriptors) {
  rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return Status::fromErrno("cannot read the descriptor limit");
  }
  if (limit.rlim_cur < limit.rlim_max) {
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    // Refused the higher limit, the daemon serves as many clients as the one in force allows.
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = before;
  }
  *descriptors = limit.rlim_cur;
  return Status();
}

// The socket to serve on: the one handed over at start, else one made at path. A socket handed
// over belongs to whoever made it: *file stays empty then, and its file stays when the daemon ends.
Status openSocket(const std::string& path, SocketFile* file, UniqueFd* listener) {
  const Status status = takeActivatedListener(listener);
  if (!status.ok() || listener->valid()) return status;
  return openListener(path, file, listener);
}

constexpr char kProgram[] = "tulkand";

// Reads the rules of the options' policy folder into *rules. A default folder that does not exist
// holds no rules; a folder named on the command line must exist.
Status readPolicy(const DaemonOptions& options, std::vector<PolicyRule>* rules) {
  const Status status = readPolicyFolder(options.policyFolder, rules);
  if (status.code() == kNameNotFound && !options.policyFolderGiven) {
    rules->clear();
    return Status();
  }
  return status;
}

// Reads the policy folder again at SIGHUP. A folder with any error changes nothing: the daemon
// says what is wrong and keeps the rules it had.
void reloadPolicy(const DaemonOptions& options, Policy& policy) {
  std::vector<PolicyRule> rules;
  const Status status = readPolicy(options, &rules);
  if (!status.ok()) {
    printFailure(kProgram, Status(status.code(), "policy not reloaded, the rules before stay:\n" +
                                                     status.message()));
    return;
  }
  policy.setRules(rules);
  std::fprintf(stderr, "%s: policy reloaded from %s: %zu rules\n", kProgram,
               options.policyFolder.c_str(), rules.size());
}

// --check-policy: prints the rules the folder holds, or every error in it.
int checkPolicy(const DaemonOptions& options) {
  std::vector<PolicyRule> rules;
  const Status status = readPolicy(options, &rules);
  if (!status.ok()) {
    std::fprintf(stderr, "%s\n", status.message().c_str());
    return 1;
  }
  for (const PolicyRule& rule : rules) std::printf("%s\n", describeRule(rule).c_str());
  std::printf("%zu rules in %s\n", rules.size(), options.policyFolder.c_str());
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}

// Builds the tables, the request handler and the server and serves on listener until SIGTERM or
// SIGINT, detached from the caller first when the options ask.
Status serve(UniqueFd listener, const DaemonOptions& options,
             const std::vector<PolicyRule>& rules) {
  // Each is made after, and so goes before, those it works on.
  Policy policy(::geteuid());
  policy.setRules(rules);
  DenialLog denials(STDERR_FILENO);
  ServiceTable services;
  WatchTable watches(services, policy);
  RequestHandler handler(services, watches, policy, denials);
  Server server(std::move(listener), handler, watches, options.limits,
                [&] { reloadPolicy(options, policy); });
  // Signals are blocked before the caller learns the PID, so that a stop request sent at once is
  // handled like any later one.
  Status status = server.start();
  if (status.ok() && options.daemonize) status = detachProcess();
  if (!status.ok()) return status;
  return server.run();
}

// Says on standard error why the daemon failed, when it did.
void report(const Status& status) {
  if (!status.ok()) printFailure(kProgram, status);
}

int runDaemon(int argc, char* argv[]) {
  DaemonOptions options;
  Status status = parseDaemonOptions(argc, argv, &options);
  if (const std::optional<int> ended =
          endsAtCommandLine(kProgram, status, options, kDaemonUsage, kDaemonVersion)) {
    return *ended;
  }
  if (options.checkPolicy) return checkPolicy(options);
  // A policy with errors stops the daemon before it serves anyone under rules it did not mean.
  std::vector<PolicyRule> rules;
  status = readPolicy(options, &rules);
  rlim_t descriptors = 0;
  if (status.ok()) status = ignoreStraySignals();
  if (status.ok()) status = raiseDescriptorLimit(&descriptors);
  if (status.ok()) status = fitConnectionsToDescriptors(descriptors, &options);
  SocketFile socketFile;
  UniqueFd listener;
  if (status.ok()) status = openSocket(options.socketPath, &socketFile, &listener);
  if (status.ok()) status = serve(std::move(listener), options, rules);
  // However serving ended, only the file this daemon made goes, through the folder it was made in.
  const Status removed = socketFile.removeIfStillOurs();
  report(status);
  report(removed);
  return status.ok() && removed.ok() ? 0 : 1;
}

}  // namespace
}  // namespace tulkan

int main(int argc, char* argv[]) { return tulkan::runDaemon(argc, argv); }
