#pragma once

// How the server programs (tulkand, tulkan-echo, tulkan-settings) read their command line and say
// why they failed. Each declares its options in a table; one reader goes through the words the
// same way for all of them: --help and --version, "--", values, and the words it refuses.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/api/status.h"
#include "platform/internal/decimal.h"

namespace tulkan {

/// What every server program says of the words it refuses: "unknown option --bogus" for an option
/// it does not know, "unexpected argument extra" for an operand it does not take, "no value given
/// for --socket" for an option whose value is missing.
inline constexpr char kUnknownOption[] = "unknown option ";
inline constexpr char kUnexpectedArgument[] = "unexpected argument ";
inline constexpr char kNoValueGiven[] = "no value given for ";

/// The words every server program knows besides its own. Option structs derive from it.
struct StandardOptions {
  /// --help or --version was given: print the usage or the version and do nothing else.
  bool showHelp = false;
  bool showVersion = false;
};

/// One option a program declares.
struct OptionRule {
  /// The whole word, such as "--socket".
  const char* name;
  /// Whether the word after it is its value, whatever that word looks like.
  bool takesValue;
  /// Reads the option, given its value (empty for an option without one). Returns the failure
  /// that refuses the command line, naming the option and the value, when the value is wrong.
  std::function<Status(const std::string& value)> read;
};

/// An option without a value that sets *flag.
OptionRule flagOption(const char* name, bool* flag);
/// An option whose value is kept as it is in *text.
OptionRule textOption(const char* name, std::string* text);
/// An option whose value is a decimal number from minimum to maximum (see parseDecimalInRange),
/// kept in *number; any other value fails with kInvalidName and "NAME takes WHAT, not VALUE".
template <typename Number>
OptionRule decimalOption(const char* name, int64_t minimum, int64_t maximum, const char* what,
                         Number* number) {
  return {name, true, [=](const std::string& value) {
            int64_t read = 0;
            if (!parseDecimalInRange(value.c_str(), minimum, maximum, &read)) {
              return Status(kInvalidName, std::string(name) + " takes " + what + ", not " + value);
            }
            *number = static_cast<Number>(read);
            return Status();
          }};
}

/// How one program reads its command line.
struct CommandLineRules {
  std::vector<OptionRule> options;
  /// Takes a word that is not an option (an operand). Returns false when the program takes no
  /// more of them. Left empty, the program takes none.
  std::function<bool(const std::string& word)> takeOperand;
};

/// Reads the words after the program's name by rules. Before "--", a word that begins with '-'
/// is an option wherever it stands; after it, every word is an operand. --help and --version end
/// the command line with *standard saying which: the words after them are not read. Fails with
/// kInvalidName at the first word at fault: an option not in the table (kUnknownOption and the
/// word), an operand not taken (kUnexpectedArgument and the word), an option whose value is
/// missing (kNoValueGiven and the option), or the failure of an option's read.
Status readCommandLine(int argc, char* argv[], const CommandLineRules& rules,
                       StandardOptions* standard);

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
