#pragma once

// `tulkan call SERVICE CODE [ARGUMENT...]`: sends one transaction and prints the reply.

#include "tool/command.h"

namespace tulkan {

/// Runs in three steps. It reads the words (see readCallWords): a missing service or code is
/// reported and asks for the usage text. It then finds the service and its interface name: a
/// service not registered, or whose interface query fails, is reported as not existing; one whose
/// query gets no answer, as not answering; a lookup the manager gives no answer to, as
/// failForManager() says. Only then is a wrong argument reported, asking for the usage text, so
/// that a missing service is what the user hears first. In each of these cases nothing is sent.
/// Otherwise it builds the data parcel (the interface token, then one item per argument: i32 INT,
/// s16 STR, null, intent KEY=VALUE...), sends it with the code and prints "Result: " and the reply.
void runCall(ServiceManager& manager, int argc, char* argv[], int& argIndex, Outcome& outcome);

}  // namespace tulkan
