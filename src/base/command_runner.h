// The one way host programs are run by components that drive them (host router, exposure
// table, host firewall, fail2ban): an interface so tests can record or script the calls.
// The real runner lives beside the process helpers.
#pragma once

#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tavelo::base {

// Both outputs in full, and the outcome: a program that could not be started, exited
// non-zero, was killed at its deadline or stopped gives an error beside whatever it wrote.
struct CommandResult {
  std::string out;
  std::string err;
  Result<void> status;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs `program` (looked up on the search path, no shell) with `args`, feeding `input` as
  // its standard input when given. A stop kills the child.
  virtual CommandResult Run(std::stop_token stop, std::string_view program,
                            std::optional<std::string_view> input,
                            std::span<const std::string> args) = 0;
};

}  // namespace tavelo::base
