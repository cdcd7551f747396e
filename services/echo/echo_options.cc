/*
 * Parses tulkan-echo's command line into a local EchoOptions. Option rules bind each option to one
 * of its fields, and every other word becomes a service. The result is copied out only when
 * reading and the name check both succeed.
 */
#include "services/echo/echo_options.h"

#include <cstdint>
#include <string>
#include <utility>

namespace tulkan {
namespace {

constexpr char kNoServiceName[] = "no service name given";

// A word NAME or NAME=INTERFACE, split at its first '='.
EchoOptions::Service serviceOf(const std::string& word) {
  // Only the first '=' splits, so "a=b=c" names a with interface "b=c" and "empty=" gives an empty
  // interface; a word without '=' gets kDefaultEchoInterface.
  const size_t equals = word.find('=');
  if (equals == std::string::npos) return {word, kDefaultEchoInterface};
  return {word.substr(0, equals), word.substr(equals + 1)};
}

// --delay CODE=MILLISECONDS, at most a day: longer than any caller waits.
OptionRule delayOption(std::map<uint32_t, std::chrono::milliseconds>* delays) {
  return {"--delay", true, [delays](const std::string& value) {
            const size_t equals = value.find('=');
            int64_t code = 0;
            int64_t ms = 0;
            // Both halves must be whole decimals in range, codes 0 to UINT32_MAX and delays 0 to
            // 86400000 ms; "7=500" maps code 7 to 500 ms, and a repeated code overwrites the
            // earlier delay.
            if (equals == std::string::npos ||
                !parseDecimalInRange(value.substr(0, equals).c_str(), 0, UINT32_MAX, &code) ||
                !parseDecimalInRange(value.substr(equals + 1).c_str(), 0, 86400000, &ms)) {
              return Status(kInvalidName,
                            "--delay takes a code and milliseconds up to 86400000, such as 7=500, "
                            "not " +
                                value);
            }
            (*delays)[static_cast<uint32_t>(code)] = std::chrono::milliseconds(ms);
            return Status();
          }};
}

}  // namespace

Status parseEchoOptions(int argc, char* argv[], EchoOptions* options) {
  // Filling a local copy leaves *options untouched when any word fails.
  EchoOptions parsed;
  const CommandLineRules rules = {
      .options =
          {
              textOption("--log", &parsed.logPath),
              decimalOption("--query-status", INT32_MIN, INT32_MAX, "a 32-bit integer",
                            &parsed.queryStatus),
              decimalOption("--exit-on", 0, UINT32_MAX, "a code from 0 to 4294967295",
                            &parsed.exitOnCode),
              delayOption(&parsed.delays),
              flagOption("--daemonize", &parsed.daemonize),
          },
      .takeOperand =
          [&parsed](const std::string& word) {
            parsed.services.push_back(serviceOf(word));
            return true;
          },
  };
  Status status = readCommandLine(argc, argv, rules, &parsed);
  const bool ended = parsed.showHelp || parsed.showVersion;
  // --help or --version needs no name, so the missing-name check is skipped for them.
  if (status.ok() && !ended && parsed.services.empty()) {
    status = Status(kInvalidName, kNoServiceName);
  }
  if (status.ok()) *options = std::move(parsed);
  return status;
}

}  // namespace tulkan
