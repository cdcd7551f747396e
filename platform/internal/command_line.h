#pragma once

// What the server programs (tulkand, tulkan-echo, tulkan-settings) share in reading their command
// line and in saying why they failed: --help and --version, and a failure written after the
// program's name.

#include <optional>
#include <string>

#include "platform/api/status.h"

namespace tulkan {

/// The words every server program knows besides its own. Option structs derive from it.
struct StandardOptions {
  /// --help or --version was given: print the usage or the version and do nothing else.
  bool showHelp = false;
  bool showVersion = false;
};

/// Reads word as --help or --version. Returns true when it was one of them, with options saying
/// which: the words after it are not read.
bool readStandardOption(const std::string& word, StandardOptions* options);

/// Writes a failure on standard error: each line of its message after "PROGRAM: ".
void printFailure(const char* program, const Status& failure);

/// Whether the program ends at its command line, and with which exit status: 1 when it could not
/// be read (the failure and the usage are printed), 0 when --help or --version was given (the usage
/// or the version is printed, on standard output; 1 with the failure when that cannot be written).
/// Empty when the program goes on.
std::optional<int> endsAtCommandLine(const char* program, const Status& parsed,
                                     const StandardOptions& options, const char* usage,
                                     const char* version);

}  // namespace tulkan
