#include "daemon/daemon_options.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/internal/decimal.h"

namespace tulkan {
namespace {

constexpr int64_t kMaxLimit = 1000000;
constexpr char kLimitRange[] = " takes a number from 1 to 1000000, not ";

// The rule of an option whose value is a connection limit, read into *limit.
OptionRule limitOption(const char* name, size_t* limit, bool* given = nullptr) {
  return {name, true, [name, limit, given](const std::string& value) {
            int64_t number = 0;
            if (!parseDecimalInRange(value.c_str(), 1, kMaxLimit, &number)) {
              return Status(kInvalidName, name + std::string(kLimitRange) + value);
            }
            *limit = static_cast<size_t>(number);
            if (given != nullptr) *given = true;
            return Status();
          }};
}

}  // namespace

Status parseDaemonOptions(int argc, char* argv[], DaemonOptions* options) {
  DaemonOptions parsed;
  const CommandLineRules rules = {
      .options =
          {
              {"--socket", true,
               [&parsed](const std::string& value) {
                 parsed.socketPath = value;
                 return Status();
               }},
              {"--daemonize", false,
               [&parsed](const std::string&) {
                 parsed.daemonize = true;
                 return Status();
               }},
              limitOption("--max-connections", &parsed.limits.maxConnections,
                          &parsed.maxConnectionsGiven),
              limitOption("--max-connections-per-user", &parsed.limits.maxConnectionsPerUser),
          },
      // The daemon takes no operands.
      .takeOperand = nullptr,
  };
  const Status status = readCommandLine(argc, argv, rules, &parsed);
  if (status.ok()) *options = std::move(parsed);
  return status;
}

Status fitConnectionsToDescriptors(rlim_t descriptors, DaemonOptions* options) {
  const size_t fitting = connectionsWithin(descriptors);
  size_t& maxConnections = options->limits.maxConnections;
  if (maxConnections <= fitting) return Status();
  if (options->maxConnectionsGiven) {
    return Status(kInvalidName, "--max-connections " + std::to_string(maxConnections) +
                                    " needs more descriptors than the " +
                                    std::to_string(descriptors) + " allowed: at most " +
                                    std::to_string(fitting));
  }
  maxConnections = fitting;
  return Status();
}

}  // namespace tulkan
