#pragma once

// What a command reports back to the entry function, and the exit statuses of the tool.

namespace tulkan {

inline constexpr int kExitSuccess = 0;
/// A command word or its arguments were wrong (a call then sends nothing), the service named in a
/// call does not exist or does not answer, or the call's transaction got no answer
/// (isDeliveryFailure() in platform/status.h).
inline constexpr int kExitUsage = 10;
/// The service manager cannot be reached, or gave no answer to a command's lookup, listing or
/// watch.
inline constexpr int kExitNoServiceManager = 20;
/// What was written to standard output did not all arrive, and the command had not failed
/// otherwise.
inline constexpr int kExitOutputFailed = 30;

/// The run's result, owned by the entry function and set by the command it runs.
struct Outcome {
  int exitStatus = kExitSuccess;
  /// When set at the end of the run, the usage text is printed.
  bool showUsage = false;

  /// The arguments were wrong: status 10 and the usage text.
  void usageError() {
    exitStatus = kExitUsage;
    showUsage = true;
  }
};

}  // namespace tulkan
