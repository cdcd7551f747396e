#pragma once

// Turns a 16-bit text into 8-bit text for printing.

#include "platform/api/text.h"

namespace tulkan {

/// One byte per unit: a unit below 128 as itself, a unit of 128 or above as '?'. A unit of 0
/// appends nothing.
String8 narrowString(const String16& text);

}  // namespace tulkan
