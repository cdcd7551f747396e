/*
 * Parses argv against a table of option rules. Each word is an operand, the end-of-options marker,
 * a standard --help or --version, or a named option whose read callback stores its value. The
 * first failure stops parsing with a Status whose message names the word at fault.
 * endsAtCommandLine() then turns that outcome into an exit code, printing errors through
 * printFailure(), or returns nullopt when the program should go on.
 */
#include "platform/internal/command_line.h"

#include "platform/api/text_output.h"

namespace tulkan {

namespace {

// Reads word as --help or --version. Returns true when it was one of them, with *standard saying
// which.
bool readStandardOption(const std::string& word, StandardOptions* standard) {
  if (word == "--help") {
    standard->showHelp = true;
  } else if (word == "--version") {
    standard->showVersion = true;
  } else {
    return false;
  }
  return true;
}

const OptionRule* findOption(const CommandLineRules& rules, const std::string& word) {
  for (const OptionRule& option : rules.options) {
    // The first rule with a matching name wins; names are compared whole, so --name=value matches
    // no rule.
    if (word == option.name) return &option;
  }
  return nullptr;
}

}  // namespace

OptionRule flagOption(const char* name, bool* flag) {
  // The value is ignored: seeing the option once is enough to set the flag.
  return {name, false, [flag](const std::string&) {
            *flag = true;
            return Status();
          }};
}

OptionRule textOption(const char* name, std::string* text) {
  return {name, true, [text](const std::string& value) {
            *text = value;
            return Status();
          }};
}

Status readCommandLine(int argc, char* argv[], const CommandLineRules& rules,
                       StandardOptions* standard) {
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    // An empty word, and every word after --, counts as an operand even when it begins with a
    // dash; a lone - is looked up as an option.
    if (optionsEnded || word.empty() || word[0] != '-') {
      if (!rules.takeOperand || !rules.takeOperand(word)) {
        return Status(kInvalidName, kUnexpectedArgument + word);
      }
      continue;
    }
    if (word == "--") {
      optionsEnded = true;
      continue;
    }
    // --help or --version ends parsing at once, leaving later words unread and unchecked.
    if (readStandardOption(word, standard)) return Status();
    const OptionRule* option = findOption(rules, word);
    if (option == nullptr) return Status(kInvalidName, kUnknownOption + word);
    std::string value;
    if (option->takesValue) {
      if (i + 1 == argc) return Status(kInvalidName, kNoValueGiven + word);
      // The next word is taken as the value whatever it looks like, so --name --help stores
      // --help.
      value = argv[++i];
    }
    const Status read = option->read(value);
    if (!read.ok()) return read;
  }
  return Status();
}

void printFailure(const char* program, const Status& failure) {
  // One write for the whole text, so that lines of several processes never interleave.
  std::string text;
  const std::string& message = failure.message();
  // The <= lets the last line through: "a\nb" gives two prefixed lines, "a\n" gives "p: a" and
  // then "p: ", and an empty message still gives one prefixed line.
  for (size_t start = 0; start <= message.size();) {
    size_t end = message.find('\n', start);
    if (end == std::string::npos) end = message.size();
    text += std::string(program) + ": " + message.substr(start, end - start) + '\n';
    start = end + 1;
  }
  aerr.writeText(text.data(), text.size());
}

std::optional<int> endsAtCommandLine(const char* program, const Status& parsed,
                                     const StandardOptions& options, const char* usage,
                                     const char* version) {
  if (!parsed.ok()) {
    printFailure(program, parsed);
    aerr << usage << endl;
    return 1;
  }
  if (!options.showHelp && !options.showVersion) return std::nullopt;
  // When both are asked for, help wins.
  aout << (options.showHelp ? usage : version) << endl;
  // Flushing here turns a write failure on standard output into exit status 1 instead of letting
  // it go unnoticed.
  const Status written = flushStandardOutput();
  if (!written.ok()) {
    printFailure(program, written);
    return 1;
  }
  return 0;
}

}  // namespace tulkan
