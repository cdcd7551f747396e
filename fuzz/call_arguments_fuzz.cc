// Turns arbitrary bytes into a command line, reads it as the call command reads its typed arguments
// and intent words, and writes what was read into a call's data parcel.
// Input: the words, separated by NUL bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tool/call/arguments.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  std::vector<std::string> words(1);
  for (size_t i = 0; i < size; ++i) {
    if (input[i] == 0) {
      words.emplace_back();
    } else {
      words.back() += static_cast<char>(input[i]);
    }
  }
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  const std::vector<std::string> before = words;
  std::vector<tulkan::CallArgument> arguments;
  int index = 0;
  const tulkan::Status read =
      tulkan::readCallArguments(static_cast<int>(argv.size()), argv.data(), index, &arguments);
  // Read through, it ends at the last word; stopped, on a word.
  if (index < 0 || index > static_cast<int>(argv.size())) __builtin_trap();
  if (read.ok() != (index == static_cast<int>(argv.size()))) __builtin_trap();
  tulkan::Parcel data;
  tulkan::writeCallArguments(data, arguments);
  // The command line is read, never changed.
  for (size_t i = 0; i < words.size(); ++i) {
    if (std::string(argv[i]) != before[i]) __builtin_trap();
  }
  return 0;
}
