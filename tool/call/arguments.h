#pragma once

// The words of a call read into a value, before anything is looked up or sent; and its typed
// arguments written into the data parcel.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "platform/api/parcel.h"
#include "platform/api/status.h"
#include "platform/api/unique_fd.h"
#include "tool/call/intent.h"

namespace tulkan {

inline constexpr char kNoServiceForCall[] = "No service specified for call";
inline constexpr char kNoCodeForCall[] = "No code specified for call";

/// One typed argument: "i32" INT (int32_t), "i64" INT (int64_t), "f32" NUM (float), "f64" NUM
/// (double), "s16" STR (std::string), "null" (nullptr), "intent" KEY=VALUE... (IntentArgs), or a
/// descriptor to pass (UniqueFd): "fd" PATH opened read-only, or "fdnum" N, a duplicate of this
/// process's descriptor N.
using CallArgument = std::variant<int32_t, int64_t, float, double, std::string, std::nullptr_t,
                                  IntentArgs, UniqueFd>;

/// A call as its words give it.
struct CallWords {
  std::string serviceName;
  uint32_t code = 0;
  /// The arguments read, up to the first wrong one.
  std::vector<CallArgument> arguments;
  /// Why an argument is wrong, with the message the tool reports; ok when none is.
  Status argumentError;
};

/// Reads typed arguments from argIndex to the end into *arguments, without changing argv. Fails,
/// with the message the tool reports, at the first argument that is wrong (a keyword without its
/// value, a number that is not one, a path that cannot be opened, a descriptor that is not open, an
/// unknown word); the arguments before it stay in *arguments and argIndex stays on the word at
/// fault. Otherwise argIndex ends at argc.
Status readCallArguments(int argc, char* argv[], int& argIndex,
                         std::vector<CallArgument>* arguments);

/// Reads SERVICE CODE [ARGUMENT...] from argIndex into *call, advancing argIndex past what it
/// reads; the code is read as parseLenientDecimal32 reads it. Fails with kInvalidName and
/// kNoServiceForCall or kNoCodeForCall when those words are missing. A wrong argument does not
/// fail it: call->argumentError says why (see readCallArguments), for the caller to report once
/// it has looked the service up.
Status readCallWords(int argc, char* argv[], int& argIndex, CallWords* call);

/// Appends one item per argument, in order: an int32, an int64, a float, a double, a 16-bit string,
/// a null object, an intent record (see writeIntent) or a descriptor, which moves into data.
void writeCallArguments(Parcel& data, std::vector<CallArgument>& arguments);

}  // namespace tulkan
