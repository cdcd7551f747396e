#pragma once

// `tulkan watch [SERVICE]`: prints registrations and removals as they happen.

#include "tool/command.h"

namespace tulkan {

/// Prints a line per event, every name or SERVICE's alone, each written out at once so that the
/// command works in a pipe: "+ NAME: [INTERFACE]" for a name registered (those registered already
/// come first), "- NAME" for a name removed; names and interfaces narrowed as list narrows them.
/// Runs until interrupted; until standard output cannot be written or is closed by its reader,
/// which the entry reports (kExitOutputFailed); or until the manager goes away, gives no answer or
/// drops the watch (see failForWatch()).
void runWatch(ServiceManager& manager, int argc, char* argv[], int& argIndex, Outcome& outcome);

}  // namespace tulkan
