// Host programs run as child processes, the one way the agent starts them: no shell, the
// arguments as a list, the program looked up on the search path, "LC_ALL=C" so their output
// reads the same everywhere, and each child in a process group of its own. Used by the host
// router, the exposure table, the host firewall and fail2ban (through `realCommandRunner`),
// the trust-store installer (user switch, stdin descriptor, own environment) and the
// self-update's package-manager steps.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/command_runner.h"
#include "base/result.h"

namespace tavelo::base {

// Error codes of `RunProcess` and `ChildProcess::Start`, kept through wrapping.
inline constexpr std::string_view kProgramNotFound = "program_not_found";
inline constexpr std::string_view kProcessTimedOut = "process_timed_out";
inline constexpr std::string_view kProcessCanceled = "process_canceled";

// A stop or a deadline sends SIGTERM to the child's whole group, then SIGKILL once the child
// has exited or this has passed, so nothing of the group outlives the run.
inline constexpr std::chrono::milliseconds kStopGrace{1000};

// A local account: who a child (or a file-work thread) becomes.
struct UserIds {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

struct ProcessSpec {
  std::string program;  // a name looked up on the search path, or a path holding '/'
  std::vector<std::string> args;
  // The child's whole environment ("KEY=value"); none gives the agent's own. Either way
  // LC_ALL is "C", and the program is looked up on this environment's PATH.
  std::optional<std::vector<std::string>> env;
  std::optional<UserIds> user;       // its groups, gid and uid, and "/" as working folder
  std::optional<std::string> input;  // fed as standard input
  int stdin_fd = -1;                 // else this descriptor; else /dev/null
  // The child's whole group is ended when it is reached; none: only a stop ends it.
  std::optional<std::chrono::milliseconds> deadline;
  bool merge_output = false;  // standard error goes into `out` too
  size_t output_cap = 0;      // bytes kept of each stream (the rest is drained); 0: all
};

struct ProcessResult {
  std::string out;
  std::string err;
  // Nothing for exit status 0; else "exit status N" or "signal: N", `exec: "<name>":
  // executable file not found in $PATH` (kProgramNotFound), "context deadline exceeded"
  // (kProcessTimedOut), "context canceled" (kProcessCanceled), or why it could not start.
  Result<void> status;
  int exit_code = -1;  // -1 when it did not exit by itself
};

// Runs the program with both outputs drained together and waits for it to exit (also when
// it closed its outputs first). A stop or the deadline ends the whole process group
// (kStopGrace) before it returns.
ProcessResult RunProcess(std::stop_token stop, const ProcessSpec& spec);

// The first executable `name` in the colon-separated `search_path` (a name holding '/' is
// taken as it is when executable).
std::optional<std::string> FindProgram(std::string_view name, std::string_view search_path);

// The `CommandRunner` of the host: `RunProcess` with a deadline on every command.
class realCommandRunner : public CommandRunner {
 public:
  explicit realCommandRunner(std::chrono::milliseconds deadline) : deadline_(deadline) {}
  CommandResult Run(std::stop_token stop, std::string_view program,
                    std::optional<std::string_view> input,
                    std::span<const std::string> args) override;

 private:
  std::chrono::milliseconds deadline_;
};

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

// Runs `work` on a thread of its own whose credentials (groups, gid, uid) are those of
// `user`, so every path it opens is checked as that user's; the rest of the process stays as
// it is. Fails without running `work` when the switch fails.
Result<void> RunAsUser(const UserIds& user, const std::function<void()>& work);

}  // namespace tavelo::base
