#pragma once

// `tulkan call SERVICE CODE [ARGUMENT...]`: sends one transaction and prints the reply.

#include "tool/command.h"

namespace tulkan {

/// Finds the service and its interface name, builds the data parcel (the interface token, then
/// one item per argument: i32 INT, s16 STR, null, intent KEY=VALUE...), sends it with the code and
/// prints "Result: " and the reply. A service not registered, or whose interface query fails, is
/// reported as not existing; one whose query gets no answer, as not answering; a lookup the manager
/// gives no answer to, as failForManager() says. An argument error stops the arguments there, is
/// reported and asks for the usage text; nothing is sent then.
void runCall(ServiceManager& manager, int argc, char* argv[], int& argIndex, Outcome& outcome);

}  // namespace tulkan
