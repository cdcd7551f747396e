#pragma once

// `tulkan wait SERVICE [SECONDS]`: waits until a service is registered and answers.

#include "tool/command.h"

namespace tulkan {

/// Returns as soon as SERVICE is registered and answers its interface query, printing "Service
/// NAME: found" (status 0); the manager tells of the registration, nothing is asked again and
/// again. After SECONDS (a decimal number; for ever when not given) it reports "Service NAME not
/// found after SECONDS s" with status 10. Without a name, or with SECONDS that is not a decimal
/// number: a message and a usage error. The manager giving no answer, going away or dropping the
/// watch: see failForWatch().
void runWait(ServiceManager& manager, int argc, char* argv[], int& argIndex, Outcome& outcome);

}  // namespace tulkan
