#pragma once

// `tulkan check SERVICE`: says whether a service is registered under a name.

#include "tool/command.h"

namespace tulkan {

/// Prints "Service NAME: found" or "Service NAME: not found", NAME as typed; status 0 either way.
/// Without a name: a message and a usage error. A lookup the manager gives no answer to: see
/// failForManager().
void runCheck(ServiceManager& manager, int argc, char* argv[], int& argIndex, Outcome& outcome);

}  // namespace tulkan
