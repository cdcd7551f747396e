#include "tool/entry.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/api/binder.h"
#include "platform/api/text.h"
#include "tool/call/call.h"
#include "tool/command.h"
#include "tool/diagnostic.h"
#include "tool/registry/check.h"
#include "tool/registry/list.h"
#include "tool/registry/wait.h"
#include "tool/registry/watch.h"

namespace tulkan {
namespace {

struct CommandEntry {
  const char* word;
  Command run;
};

constexpr CommandEntry kCommands[] = {
    {"check", runCheck}, {"list", runList},   {"call", runCall},
    {"wait", runWait},   {"watch", runWatch},
};

// Options end at the first word that is not one ("+"): the words after the command word are data,
// so a negative number there is never taken for an option.
constexpr char kOptions[] = "+h?";

const CommandEntry* findCommand(const char* word) {
  for (const CommandEntry& entry : kCommands) {
    if (std::strcmp(entry.word, word) == 0) return &entry;
  }
  return nullptr;
}

}  // namespace

int runTool(int argc, char* argv[]) {
  sp<ServiceManager> manager = defaultServiceManager();
  std::fflush(stdout);
  if (manager == nullptr) {
    report("Unable to get default service manager!");
    return kExitNoServiceManager;
  }

  Outcome outcome;
  optind = 0;  // 0 restarts the C library's option scan from the first word
  while (getopt(argc, argv, kOptions) != -1) outcome.showUsage = true;

  const bool hasCommand = optind < argc;
  if (hasCommand && !outcome.showUsage) {
    const char* word = argv[optind];
    if (const CommandEntry* command = findCommand(word)) {
      command->run(*manager, argc, argv, optind, outcome);
    } else {
      report("Unknown command ", word);
      outcome.usageError();
    }
  }
  if (!hasCommand || outcome.showUsage) aout << kUsageText;
  manager.clear();
  const Status written = flushStandardOutput();
  if (written.ok()) return outcome.exitStatus;
  // A reader that went away (a pipe closed at its other end) wants no more: nothing to say.
  if (written.code() != kDeadPeer) report(written.message().c_str());
  return outcome.exitStatus != kExitSuccess ? outcome.exitStatus : kExitOutputFailed;
}

}  // namespace tulkan
