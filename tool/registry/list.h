#pragma once

// `tulkan list`: prints every registered service with its index and interface name.

#include "tool/command.h"

namespace tulkan {

/// Prints "Found N services:", then for each name in the manager's order "I\tNAME: [INTERFACE]".
/// A service that cannot be found or queried any more is printed with empty brackets; a listing or
/// lookup the manager gives no answer to ends the command (see failForManager()). Words after the
/// command word are ignored.
void runList(ServiceManager& manager, int argc, char* argv[], int& argIndex, Outcome& outcome);

}  // namespace tulkan
