#pragma once

// `tulkan call SERVICE CODE [ARGUMENT...]`: sends one transaction and prints the reply.

#include "tool/command.h"

namespace tulkan {

/// Finds the service and its interface name, builds the data parcel (the interface token, then
/// one item per argument: i32 INT, s16 STR, null, intent KEY=VALUE...), sends it with the code and
/// prints "Result: " and the reply. An argument error stops the arguments there, is reported and
/// asks for the usage text, yet the transaction is still sent with what was written before it.
void runCall(ServiceManager& manager, int argc, char* argv[], int& argIndex, Outcome& outcome);

}  // namespace tulkan
