#include "services/echo/echo_options.h"

#include <cstdint>
#include <string>
#include <utility>

#include "platform/internal/decimal.h"

namespace tulkan {
namespace {

constexpr char kNotAStatus[] = "--query-status takes a 32-bit integer, not ";
constexpr char kNotACode[] = "--exit-on takes a code from 0 to 4294967295, not ";
constexpr char kNoServiceName[] = "no service name given";

// A word NAME or NAME=INTERFACE, split at its first '='.
EchoOptions::Service serviceOf(const std::string& word) {
  const size_t equals = word.find('=');
  if (equals == std::string::npos) return {word, kDefaultEchoInterface};
  return {word.substr(0, equals), word.substr(equals + 1)};
}

}  // namespace

Status parseEchoOptions(int argc, char* argv[], EchoOptions* options) {
  EchoOptions parsed;
  const CommandLineRules rules = {
      .options =
          {
              {"--log", true,
               [&parsed](const std::string& value) {
                 parsed.logPath = value;
                 return Status();
               }},
              {"--query-status", true,
               [&parsed](const std::string& value) {
                 int64_t number = 0;
                 if (!parseDecimalInRange(value.c_str(), INT32_MIN, INT32_MAX, &number)) {
                   return Status(kInvalidName, kNotAStatus + value);
                 }
                 parsed.queryStatus = static_cast<int32_t>(number);
                 return Status();
               }},
              {"--exit-on", true,
               [&parsed](const std::string& value) {
                 int64_t number = 0;
                 if (!parseDecimalInRange(value.c_str(), 0, UINT32_MAX, &number)) {
                   return Status(kInvalidName, kNotACode + value);
                 }
                 parsed.exitOnCode = static_cast<uint32_t>(number);
                 return Status();
               }},
              {"--daemonize", false,
               [&parsed](const std::string&) {
                 parsed.daemonize = true;
                 return Status();
               }},
          },
      .takeOperand =
          [&parsed](const std::string& word) {
            parsed.services.push_back(serviceOf(word));
            return true;
          },
  };
  Status status = readCommandLine(argc, argv, rules, &parsed);
  const bool ended = parsed.showHelp || parsed.showVersion;
  if (status.ok() && !ended && parsed.services.empty()) {
    status = Status(kInvalidName, kNoServiceName);
  }
  if (status.ok()) *options = std::move(parsed);
  return status;
}

}  // namespace tulkan
