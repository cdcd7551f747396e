#pragma once

// The intent record of a call: built from KEY=VALUE words, written into the data parcel.

#include <optional>
#include <string>
#include <vector>

#include "platform/api/parcel.h"

namespace tulkan {

/// The fields of an intent; every string may be absent.
struct IntentArgs {
  std::optional<std::string> action;
  std::optional<std::string> data;
  std::optional<std::string> type;
  int32_t launchFlags = 0;
  std::optional<std::string> component;
  std::vector<std::string> categories;
};

/// Reads KEY=VALUE words from argv starting at argIndex, until the end or a word with no key (an
/// empty word, or one made only of "="). The word is split at "=" as strtok_r splits it: "="
/// before the key and before the value is skipped, the value runs to the next "=". Keys: action,
/// data, type, launchFlags, component, categories (a value split at ","; empty entries skipped).
/// A key without value makes its field absent (launchFlags 0, no categories); unknown keys are
/// accepted and change nothing. Leaves argIndex on the first word not read. argv is not changed.
IntentArgs readIntentArgs(int argc, char* argv[], int& argIndex);

/// Writes the record: action, data, type (each a 16-bit string, or the int32 -1 when absent), the
/// launch flags as int32, the component, the number of categories as int32 followed by each
/// category, and the int32 -1.
void writeIntent(Parcel& parcel, const IntentArgs& intent);

}  // namespace tulkan
