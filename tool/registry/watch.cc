#include "tool/registry/watch.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include "platform/api/status.h"
#include "platform/api/text.h"
#include "tool/registry/interface_query.h"
#include "tool/registry/manager_answer.h"
#include "tool/registry/narrow_string.h"

namespace tulkan {
namespace {

// Waits until the watch's socket has something to read, or standard output is gone: its reader
// closed it (a pipe's other end, a terminal that hung up) or it was never open. Returns false
// when it is gone.
bool awaitEventOrLostOutput(int socket) {
  // No events are asked of standard output: poll() tells of its error and hang-up all the same.
  pollfd watched[2] = {{socket, POLLIN, 0}, {STDOUT_FILENO, 0, 0}};
  while (::poll(watched, 2, -1) < 0) {
    // Without poll(), the next event is waited for as it comes, output or none.
    if (errno != EINTR) return true;
  }
  return (watched[1].revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
}

}  // namespace

void runWatch(ServiceManager& manager, int argc, char* argv[], int& argIndex, Outcome& outcome) {
  ++argIndex;
  std::optional<String16> only;
  if (argIndex < argc) only = String16(argv[argIndex++]);
  std::unique_ptr<RegistryWatch> watch;
  const int32_t started = manager.startWatch(only, &watch);
  if (started != kOk) {
    failForManager(started, outcome);
    return;
  }
  // Passed already: next() takes what has arrived and waits for nothing.
  const Deadline now = Deadline::at(Deadline::Clock::now());
  RegistryWatch::Event event;
  for (;;) {
    const int32_t status = watch->next(now, &event);
    if (status == kTimedOut) {
      if (awaitEventOrLostOutput(watch->socket())) continue;
      // Nobody reads any more: the end a pipeline expects, without a word.
      outcome.exitStatus = kExitOutputFailed;
      return;
    }
    if (status != kOk) {
      failForWatch(status, outcome);
      return;
    }
    if (event.kind == RegistryWatch::Event::kAdded) {
      sp<IBinder> service;
      if (!lookUp(manager, event.name, &service, outcome)) return;
      aout << "+ " << narrowString(event.name) << ": [" << narrowString(queryInterfaceName(service))
           << "]" << endl;
    } else if (event.kind == RegistryWatch::Event::kRemoved) {
      aout << "- " << narrowString(event.name) << endl;
    }
    aout.flush();
    // The entry reports the failure.
    if (aout.error() != 0) return;
  }
}

}  // namespace tulkan
