#include "platform/internal/command_line.h"

#include "platform/api/text_output.h"

namespace tulkan {

bool readStandardOption(const std::string& word, StandardOptions* options) {
  if (word == "--help") {
    options->showHelp = true;
  } else if (word == "--version") {
    options->showVersion = true;
  } else {
    return false;
  }
  return true;
}

void printFailure(const char* program, const Status& failure) {
  // One write for the whole text, so that lines of several processes never interleave.
  std::string text;
  const std::string& message = failure.message();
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
  aout << (options.showHelp ? usage : version) << endl;
  const Status written = flushStandardOutput();
  if (!written.ok()) {
    printFailure(program, written);
    return 1;
  }
  return 0;
}

}  // namespace tulkan
