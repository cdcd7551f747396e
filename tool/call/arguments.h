#pragma once

// The typed arguments of a call, written into its data parcel.

#include "platform/api/parcel.h"
#include "platform/api/status.h"

namespace tulkan {

/// Appends one item per argument, from argIndex to the end: "i32" INT, "s16" STR, "null", and
/// "intent" KEY=VALUE... (see intent.h). Fails, with the message the tool reports, at the first
/// argument that is wrong (a keyword without its value, an unknown word); the items before it
/// stay written and argIndex stays on the word at fault.
Status writeCallArguments(Parcel& data, int argc, char* argv[], int& argIndex);

}  // namespace tulkan
