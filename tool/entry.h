#pragma once

// The tool's entry: obtains the service manager, reads the options, runs one command and prints
// the usage text when asked or needed.

namespace tulkan {

inline constexpr char kUsageText[] =
    "Usage: tulkan [-h|-?]\n"
    "       tulkan list\n"
    "       tulkan check SERVICE\n"
    "       tulkan call SERVICE CODE [i32 INT | s16 STR] ...\n"
    "Options:\n"
    "   i32: Write the integer INT into the send parcel.\n"
    "   s16: Write the UTF-16 string STR into the send parcel.\n";

/// Runs the tool on a command line and returns its exit status: 0, 10, 20 or 30. Writes out aout
/// before it returns: when that fails, it reports "cannot write to standard output: TEXT", without
/// a word when the reader went away, and returns kExitOutputFailed unless the command had failed
/// already.
int runTool(int argc, char* argv[]);

}  // namespace tulkan
