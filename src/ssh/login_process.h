// The login shell of an SSH session: which host program opens the PAM-managed login (`login`,
// else `runuser`, else `su`), with which arguments and exact environment, started on a new
// pseudo-terminal in a session of its own; and the process handle the session's poll loop
// waits on (a pidfd) and signals.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"
#include "ssh/account_gate.h"

namespace tavelo::ssh {

inline constexpr std::string_view kRemoteSSHPath =
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
inline constexpr std::string_view kDefaultTerm = "xterm-256color";

struct LoginCommand {
  std::string path;               // program to run
  std::vector<std::string> argv;  // argv[0] is `path`
  std::vector<std::string> env;   // the whole environment
  std::string dir;                // working folder
  // Whether the process is to be put in a session of its own; `setsid` makes its own, and
  // must not fork to do so, so that the login stays the process (and group) we signal.
  bool new_session = true;
};

// Host and port of an address text; brackets stripped from the host.
std::pair<std::string, std::string> remoteSSHAddrHostPort(std::string_view addr);
// SSH_CLIENT and SSH_CONNECTION texts (either may be empty).
std::pair<std::string, std::string> remoteSSHConnectionEnv(std::string_view remote,
                                                           std::string_view local);
std::vector<std::string> remoteSSHEnvironment(const remoteSSHUser& user, std::string_view term,
                                              std::string_view client, std::string_view connection);
bool isRemoteSSHExecutable(const std::string& path);
// The first candidate that resolves (bare names along $PATH) to an executable file.
std::optional<std::string> findRemoteSSHExecutable(const std::vector<std::string>& candidates);
bool remoteSSHArchLoginWithoutRemotePAM();
// Runs `path --version` (1 s limit) and looks for "util-linux".
bool remoteSSHLoginIsUtilLinux(const std::string& path);
std::vector<std::string> remoteSSHLoginArgs(std::string_view name, std::string_view remote_ip);
// Program and arguments: setsid -w -c login ... or login ... (util-linux login), runuser -l,
// another login ..., su -.
Result<std::pair<std::string, std::vector<std::string>>> remoteSSHLoginSwitcher(
    const remoteSSHUser& user, std::string_view remote_ip);
Result<LoginCommand> remoteSSHLoginCommand(const remoteSSHUser& user, std::string_view term,
                                           std::string_view remote, std::string_view local);

// A started login process: its pid, a pidfd that becomes readable when it ends, and the
// master side of its pseudo-terminal (non-blocking).
class LoginProcess {
 public:
  static Result<LoginProcess> Start(const LoginCommand& cmd, int rows, int cols);
  LoginProcess() = default;
  LoginProcess(LoginProcess&& o) noexcept
      : pid_(std::exchange(o.pid_, -1)),
        reaped_(o.reaped_),
        pidfd_(std::move(o.pidfd_)),
        master_(std::move(o.master_)) {}
  LoginProcess& operator=(LoginProcess&&) = delete;
  ~LoginProcess();

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_.get(); }
  int master() const { return master_.get(); }
  void CloseMaster() { master_.reset(); }
  void Resize(int rows, int cols);
  // The exit status once the process has ended: its code (0-255), or -1 after a signal.
  std::optional<int> TryWait();
  // Signals the process group (only a live process with an id above 0).
  void killRemoteSSHProcessGroup(int sig);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  base::UniqueFd pidfd_;
  base::UniqueFd master_;
};

}  // namespace tavelo::ssh
