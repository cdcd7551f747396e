/*
 * Reads a command's required service name from the arguments, reporting a usage error when none
 * remains.
 */
#include "tool/registry/service_word.h"

#include "tool/diagnostic.h"

namespace tulkan {

const char* takeServiceWord(const char* command, int argc, char* argv[], int& argIndex,
                            Outcome& outcome) {
  if (argIndex >= argc) {
    report("No service specified for ", command);
    outcome.usageError();
    return nullptr;
  }
  return argv[argIndex++];
}

}  // namespace tulkan
