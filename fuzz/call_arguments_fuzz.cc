// Turns arbitrary bytes into a command line and writes it into a call's data parcel, the way the
// call command reads its typed arguments and intent words.
// Input: the words, separated by NUL bytes. Argument errors go to standard error: run it with
// -close_fd_mask=2 to keep the fuzzer's own output readable.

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
  tulkan::Parcel data;
  int index = 0;
  (void)tulkan::writeCallArguments(data, static_cast<int>(argv.size()), argv.data(), index);
  if (index < 0 || index > static_cast<int>(argv.size())) __builtin_trap();
  // The command line is read, never changed.
  for (size_t i = 0; i < words.size(); ++i) {
    if (std::string(argv[i]) != before[i]) __builtin_trap();
  }
  return 0;
}
