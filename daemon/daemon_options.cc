/*
 * Parses tulkand's command line into a local DaemonOptions through a table of option rules that
 * readCommandLine applies, and hands the result to the caller only when every word was accepted.
 * The rules write into that local object through pointers and references, so the table must not
 * outlive it. The lone operand is checked only after the whole line is read, because
 * --check-policy may come after it. Separately, the connection limit is checked against the
 * descriptors the daemon may open, and is either lowered or refused.
 */
#include "daemon/daemon_options.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace tulkan {
namespace {

constexpr int64_t kMaxLimit = 1000000;

// The rule of an option whose value is a connection limit, read into *limit; *given, when not
// null, says that it was given.
OptionRule limitOption(const char* name, size_t* limit, bool* given = nullptr) {
  // The phrase becomes part of the refusal, for example "--max-connections takes a number from 1
  // to 1000000, not 0".
  OptionRule rule = decimalOption(name, 1, kMaxLimit, "a number from 1 to 1000000", limit);
  if (given == nullptr) return rule;
  // The original reader is captured by value, so the wrapper calls it instead of itself. *given is
  // set only when the value was accepted, so a refused value never counts as given.
  rule.read = [read = rule.read, given](const std::string& value) {
    const Status status = read(value);
    if (status.ok()) *given = true;
    return status;
  };
  return rule;
}

}  // namespace

Status parseDaemonOptions(int argc, char* argv[], DaemonOptions* options) {
  // The options are filled here and moved out only at the end, so a failure leaves the caller's
  // *options as it was.
  DaemonOptions parsed;
  std::optional<std::string> operand;
  const CommandLineRules rules = {
      .options =
          {
              textOption("--socket", &parsed.socketPath),
              flagOption("--daemonize", &parsed.daemonize),
              limitOption("--max-connections", &parsed.limits.maxConnections,
                          &parsed.maxConnectionsGiven),
              limitOption("--max-connections-per-user", &parsed.limits.maxConnectionsPerUser),
              {"--policy-dir", true,
               [&](const std::string& value) {
                 parsed.policyFolder = value;
                 parsed.policyFolderGiven = true;
                 return Status();
               }},
              flagOption("--check-policy", &parsed.checkPolicy),
          },
      // One operand, the folder --check-policy reads; it may come before the option.
      .takeOperand =
          [&](const std::string& word) {
            // A second operand is refused here and left to readCommandLine to report.
            if (operand) return false;
            operand = word;
            return true;
          },
  };
  const Status status = readCommandLine(argc, argv, rules, &parsed);
  if (!status.ok()) return status;
  // For example, "--socket a.sock extra" ends with "unexpected argument extra", because no
  // --check-policy was given.
  if (operand && !parsed.checkPolicy) {
    return Status(kInvalidName, kUnexpectedArgument + *operand);
  }
  // The operand wins over --policy-dir, whichever of the two came first.
  if (operand) {
    parsed.policyFolder = *operand;
    parsed.policyFolderGiven = true;
  }
  *options = std::move(parsed);
  return Status();
}

// With 264 descriptors, 100 connections fit. A given 101 is refused with those numbers, and the
// default 2048 is lowered to 100. With RLIM_INFINITY, 2048 is kept.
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
