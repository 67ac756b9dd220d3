// Host programs run as child processes: no shell, the arguments as a list, the program looked
// up on the search path, "LC_ALL=C" so their output reads the same everywhere, and each child
// in a process group of its own. Used by the self-update's package-manager steps.
#pragma once

#include <sys/types.h>

#include <stop_token>
#include <string>
#include <vector>

#include "base/result.h"

namespace tavelo::base {

struct CapturedOutput {
  std::string out;
  std::string err;
};

// Runs the program with both outputs captured (drained together) and waits for it. A non-zero
// exit gives "exit status N" (or "signal: N"); a stop kills the whole group and gives
// "context canceled".
Result<CapturedOutput> RunCaptured(std::stop_token stop, const std::string& program,
                                   const std::vector<std::string>& args);

// A started child whose standard streams are the agent's own. The handle reaps the child when
// it has ended; a child still running when the handle goes is left to run (an installer must
// never be killed half-way) and is reaped by the system when the agent ends.
class ChildProcess {
 public:
  static Result<ChildProcess> Start(const std::string& program,
                                    const std::vector<std::string>& args);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ~ChildProcess();

  // Waits for the end: nothing for exit status 0, else "exit status N" or "signal: N". A stop
  // gives "context canceled" and leaves the child running.
  Result<void> Wait(std::stop_token stop);
  pid_t pid() const { return pid_; }

 private:
  ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool reaped_ = false;
};

}  // namespace tavelo::base
