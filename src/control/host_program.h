// Running the host programs the trust-store installer drives (update-ca-certificates,
// certutil): looked up on a search path, started with an environment of our choosing,
// optionally as another user, output captured, and killed at a deadline. Also the per-thread
// user switch for file work in users' homes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tavelo::control {

// A local account: who to become before touching anything in its home.
struct UserIds {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

struct HostProgram {
  std::vector<std::string> argv;  // argv[0] is the program's full path
  std::vector<std::string> env;   // the whole environment, "KEY=value"
  std::optional<UserIds> user;    // run as this user (its groups, gid and uid), else as we are
  int stdin_fd = -1;              // handed over as standard input; -1 gives /dev/null
  std::chrono::milliseconds deadline{30000};
};

struct HostProgramResult {
  int exit_code = -1;  // -1 when it ended by a signal
  bool timed_out = false;
  std::string output;  // standard output and standard error together, at most 64 KiB
  bool ok() const { return exit_code == 0 && !timed_out; }
};

// The first executable `name` in the colon-separated `search_path`.
std::optional<std::string> FindProgram(std::string_view name, std::string_view search_path);

// Starts the program and waits for it; at the deadline it is killed (its whole process
// group). Fails only when it cannot be started or the user switch fails.
Result<HostProgramResult> RunHostProgram(const HostProgram& program);

// Runs `work` on a thread of its own whose credentials (groups, gid, uid) are those of
// `user`, so every path it opens is checked as that user's; the rest of the process stays as
// it is. Fails without running `work` when the switch fails.
Result<void> RunAsUser(const UserIds& user, const std::function<void()>& work);

}  // namespace tavelo::control
