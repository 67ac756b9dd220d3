/*
 * Turns an authorized user into a running login shell on a pseudo-terminal. remoteSSHLoginCommand
 * picks the host program, builds its arguments and environment, and hands back a LoginCommand;
 * LoginProcess::Start spawns that and returns the handle. From then on the handle's owner resizes
 * the terminal, polls for the exit and signals the group. The pid is collected once at most, and
 * `reaped_` records it, so that later calls neither wait on nor signal a number the kernel may
 * have given to another process.
 */
#include "ssh/login_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/net/host_port.h"
#include "base/text.h"

// Passed on only to the `--version` probe; the login itself starts with the list built by
// remoteSSHEnvironment.
extern char** environ;

namespace tavelo::ssh {
namespace {

// The pointers borrow from `v`, which must stay alive and unchanged until posix_spawn returns. The
// closing null ends the array for exec.
std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string StripBrackets(std::string_view s) { return std::string(base::TrimBrackets(s)); }

}  // namespace

std::pair<std::string, std::string> remoteSSHAddrHostPort(std::string_view addr) {
  auto t = base::TrimSpace(addr);
  if (t.empty()) return {};
  auto split = base::SplitHostPort(t);
  if (!split) return {StripBrackets(t), ""};
  return {StripBrackets(split->first), Trim(split->second)};
}

// Without a remote host both texts are empty and remoteSSHEnvironment leaves both variables out.
// Without a local host only SSH_CONNECTION is dropped: remote "client:5000" and an empty local
// give "client 5000 22022" and "".
std::pair<std::string, std::string> remoteSSHConnectionEnv(std::string_view remote,
                                                           std::string_view local) {
  auto [rhost, rport] = remoteSSHAddrHostPort(remote);
  auto [lhost, lport] = remoteSSHAddrHostPort(local);
  if (rhost.empty()) return {};
  if (rport.empty()) rport = "0";
  if (lport.empty()) lport = "22022";
  std::string client = Trim(rhost + " " + rport + " " + lport);
  std::string connection;
  if (!lhost.empty()) connection = Trim(rhost + " " + rport + " " + lhost + " " + lport);
  return {client, connection};
}

std::vector<std::string> remoteSSHEnvironment(const remoteSSHUser& user, std::string_view term,
                                              std::string_view client,
                                              std::string_view connection) {
  std::string t = Trim(term);
  if (t.empty()) t = kDefaultTerm;
  std::vector<std::string> env = {
      "HOME=" + user.home,
      "USER=" + user.username,
      "LOGNAME=" + user.username,
      "SHELL=" + user.shell,
      "TERM=" + t,
      std::string(kRemoteSSHPath),
      "TAVELO_REMOTE_SSH=1",
  };
  if (!client.empty()) env.push_back("SSH_CLIENT=" + std::string(client));
  if (!connection.empty()) env.push_back("SSH_CONNECTION=" + std::string(connection));
  return env;
}

// Directories carry execute bits too, so they are ruled out first. One execute bit of owner, group
// or others is enough.
bool isRemoteSSHExecutable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111);
}

std::optional<std::string> findRemoteSSHExecutable(const std::vector<std::string>& candidates) {
  for (const auto& raw : candidates) {
    std::string c = Trim(raw);
    if (c.empty()) continue;
    if (c.find('/') != std::string::npos) {
      if (isRemoteSSHExecutable(c)) return c;
      continue;
    }
    // This is the PATH of the running process, not kRemoteSSHPath. Without it only bare names are
    // skipped; candidates with a slash are still tried.
    const char* path = std::getenv("PATH");
    if (!path) continue;
    for (auto dir : base::Split(path, ':')) {
      std::string full = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + c;
      if (isRemoteSSHExecutable(full)) return full;
    }
  }
  return std::nullopt;
}

// With -h, util-linux login uses the PAM service "remote" instead of "login", so
// remoteSSHLoginArgs leaves -h out where that service has no file.
bool remoteSSHArchLoginWithoutRemotePAM() {
  struct stat st {};
  return ::stat("/etc/arch-release", &st) == 0 && ::stat("/etc/pam.d/remote", &st) != 0;
}

bool remoteSSHLoginIsUtilLinux(const std::string& path) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return false;
  base::UniqueFd rd(pipefd[0]), wr(pipefd[1]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, wr.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, wr.get(), 2);
  std::vector<std::string> args = {path, "--version"};
  auto argv = CStrings(args);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write end must be closed before reading: while it is open, the read below would
  // never see the end of the output and the probe would run into its time limit.
  wr.reset();
  if (rc != 0) return false;
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  bool timed_out = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{rd.get(), POLLIN, 0};
    // A timeout or an interrupted poll goes back to recompute the time left, so the one second
    // covers the whole output.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[1024];
    ssize_t n = ::read(rd.get(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  // The kill comes before the blocking waitpid, which would otherwise wait for the hanging child.
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  return base::FoldLower(out).find("util-linux") != std::string::npos;
}

std::vector<std::string> remoteSSHLoginArgs(std::string_view name, std::string_view remote_ip) {
  std::string n = Trim(name), ip = Trim(remote_ip);
  // -f tells login that the user is already authenticated, so it asks for no password.
  std::vector<std::string> args = {"-f", n};
  if (!ip.empty() && !remoteSSHArchLoginWithoutRemotePAM()) {
    args.push_back("-h");
    args.push_back(ip);
  }
  // -p keeps the environment, without which login would drop the session's SSH variables.
  args.push_back("-p");
  return args;
}

Result<std::pair<std::string, std::vector<std::string>>> remoteSSHLoginSwitcher(
    const remoteSSHUser& user, std::string_view remote_ip) {
  auto login = findRemoteSSHExecutable({"login", "/usr/bin/login", "/bin/login"});
  bool util_linux = login && remoteSSHLoginIsUtilLinux(*login);
  if (login && util_linux) {
    auto args = remoteSSHLoginArgs(user.username, remote_ip);
    // -c makes the terminal the controlling one, and -w makes setsid wait and pass on the exit
    // status should it fork. Without setsid, login runs directly and Start creates the session.
    if (auto setsid = findRemoteSSHExecutable({"setsid", "/usr/bin/setsid", "/bin/setsid"})) {
      std::vector<std::string> full = {"-w", "-c", *login};
      full.insert(full.end(), args.begin(), args.end());
      return std::pair{*setsid, full};
    }
    return std::pair{*login, args};
  }
  // Any other login (shadow's, Debian's) ends with 0 whatever its shell returned, and the client
  // is owed the shell's status: runuser -l opens the PAM session too and passes the status on.
  if (auto runuser = findRemoteSSHExecutable(
          {"runuser", "/usr/sbin/runuser", "/sbin/runuser", "/usr/bin/runuser", "/bin/runuser"})) {
    // -l resets the environment; the session's own variables are kept, as login -p keeps them.
    return std::pair{*runuser,
                     std::vector<std::string>{
                         "-l", "-w", "TAVELO_REMOTE_SSH,SSH_CLIENT,SSH_CONNECTION", user.username}};
  }
  if (login) return std::pair{*login, remoteSSHLoginArgs(user.username, remote_ip)};
  if (auto su = findRemoteSSHExecutable({"su", "/usr/bin/su", "/bin/su"})) {
    return std::pair{*su, std::vector<std::string>{"-", user.username}};
  }
  return fail("remote ssh requires login, runuser, or su for PAM-managed account switching");
}

Result<LoginCommand> remoteSSHLoginCommand(const remoteSSHUser& user, std::string_view term,
                                           std::string_view remote, std::string_view local) {
  if (::geteuid() != 0) return fail("remote ssh requires root to open a PAM-managed login shell");
  auto [remote_ip, remote_port] = remoteSSHAddrHostPort(remote);
  auto program = remoteSSHLoginSwitcher(user, remote_ip);
  if (!program) return std::unexpected(program.error());
  auto [client, connection] = remoteSSHConnectionEnv(remote, local);
  LoginCommand cmd;
  cmd.path = program->first;
  cmd.argv.push_back(program->first);
  cmd.argv.insert(cmd.argv.end(), program->second.begin(), program->second.end());
  cmd.env = remoteSSHEnvironment(user, term, client, connection);
  // A session leader cannot call setsid again, so the setsid program would fork and `pid_` would
  // name the waiting parent instead of the login.
  cmd.new_session = std::filesystem::path(cmd.path).filename() != "setsid";
  cmd.dir = user.home;
  return cmd;
}

Result<LoginProcess> LoginProcess::Start(const LoginCommand& cmd, int rows, int cols) {
  base::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.valid() || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
    return fail(std::string("open pty: ") + std::strerror(errno));
  }
  char slave[128];
  if (::ptsname_r(master.get(), slave, sizeof slave) != 0) {
    return fail(std::string("open pty: ") + std::strerror(errno));
  }
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  ::ioctl(master.get(), TIOCSWINSZ, &ws);

  // The child opens the terminal after setsid(), which makes it the controlling terminal
  // (`setsid -c` does the same itself).
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, slave, O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&fa, 0, 1);
  posix_spawn_file_actions_adddup2(&fa, 0, 2);
  // A home folder that cannot be entered makes the whole spawn fail.
  posix_spawn_file_actions_addchdir_np(&fa, cmd.dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals survive exec, so both are reset; otherwise the shell would inherit
  // this process's signal setup.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, (cmd.new_session ? POSIX_SPAWN_SETSID : 0) |
                                      POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  auto argv = CStrings(cmd.argv);
  auto envp = CStrings(cmd.env);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, cmd.path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, hence `rc` and not errno.
  if (rc != 0) return fail(std::string("fork/exec ") + cmd.path + ": " + std::strerror(rc));

  LoginProcess p;
  p.pid_ = pid;
  p.pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  ::fcntl(master.get(), F_SETFL, ::fcntl(master.get(), F_GETFL) | O_NONBLOCK);
  p.master_ = std::move(master);
  if (!p.pidfd_.valid()) {
    p.killRemoteSSHProcessGroup(SIGKILL);
    return fail(std::string("pidfd_open: ") + std::strerror(errno));
  }
  return p;
}

// A moved-from handle has pid -1 and leaves the process to its new owner.
LoginProcess::~LoginProcess() {
  // A process that outlived the hang-up and the kill is reaped if it has ended by now.
  if (pid_ > 0 && !reaped_) ::waitpid(pid_, nullptr, WNOHANG);
}

// Does nothing after CloseMaster. On a changed size the kernel sends SIGWINCH to the foreground
// group.
void LoginProcess::Resize(int rows, int cols) {
  if (!master_.valid()) return;
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  ::ioctl(master_.get(), TIOCSWINSZ, &ws);
}

// Gives the status once: a process that exits with 3 yields nullopt while running, then 3, then
// nullopt again, so the caller must keep the first value. A failed waitpid yields 255.
std::optional<int> LoginProcess::TryWait() {
  if (pid_ <= 0) return -1;
  if (reaped_) return std::nullopt;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return std::nullopt;
  reaped_ = true;
  if (r < 0) return 255;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

// The negative pid addresses the whole group, which has the login's pid as its id because the
// login leads its own session.
void LoginProcess::killRemoteSSHProcessGroup(int sig) {
  if (pid_ > 0 && !reaped_) ::kill(-pid_, sig);
}

}  // namespace tavelo::ssh
