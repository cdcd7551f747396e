#pragma once

// The SERVICE word that check and wait read first.

#include "tool/outcome.h"

namespace tulkan {

/// Takes the word at argIndex as the service name of `command` and advances past it. Returns null,
/// having reported "No service specified for COMMAND" and a usage error, when there is none.
const char* takeServiceWord(const char* command, int argc, char* argv[], int& argIndex,
                            Outcome& outcome);

}  // namespace tulkan
