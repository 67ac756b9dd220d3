#include "base/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "base/unique_fd.h"

extern char** environ;

namespace tavelo::base {

namespace {

// The agent's environment with LC_ALL replaced by "C".
std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, "LC_ALL=", 7) != 0) env.emplace_back(*e);
  }
  env.emplace_back("LC_ALL=C");
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// Spawns with `out_fd`/`err_fd` as the child's streams (-1: inherit).
Result<pid_t> Spawn(const std::string& program, const std::vector<std::string>& args, int out_fd,
                    int err_fd) {
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s = ChildEnvironment();
  auto argv = Pointers(argv_s);
  auto envp = Pointers(env_s);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // The agent blocks SIGINT/SIGTERM in its threads; the child starts with every default back.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(fmt::format("exec: \"{}\": {}", program, std::strerror(rc)));
  return pid;
}

int PidFd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

Result<void> ExitResult(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return fail(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return fail(fmt::format("signal: {}", WTERMSIG(status)));
  return fail("exit status unknown");
}

// An eventfd that becomes readable when `stop` is requested.
class StopEvent {
 public:
  explicit StopEvent(std::stop_token stop)
      : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), cb_(stop, [this] {
          uint64_t one = 1;
          [[maybe_unused]] auto n = ::write(fd_.get(), &one, sizeof one);
        }) {}
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::stop_callback<std::function<void()>> cb_;
};

}  // namespace

Result<CapturedOutput> RunCaptured(std::stop_token stop, const std::string& program,
                                   const std::vector<std::string>& args) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(fmt::format("pipe: {}", std::strerror(errno)));
  UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(fmt::format("pipe: {}", std::strerror(errno)));
  UniqueFd err_r(err_pipe[0]), err_w(err_pipe[1]);
  auto pid = Spawn(program, args, out_w.get(), err_w.get());
  if (!pid) return std::unexpected(pid.error());
  out_w.reset();
  err_w.reset();

  StopEvent stop_event(stop);
  CapturedOutput result;
  bool canceled = false;
  bool out_open = true, err_open = true;
  char buf[4096];
  while (out_open || err_open) {
    pollfd fds[3] = {
        {out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}, {stop_event.fd(), POLLIN, 0}};
    if (!out_open) fds[0].fd = -1;
    if (!err_open) fds[1].fd = -1;
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) {
      canceled = true;
      ::kill(-*pid, SIGKILL);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buf, size_t(n));
      } else if (n == 0 || errno != EINTR) {
        (i == 0 ? out_open : err_open) = false;
      }
    }
  }
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (canceled) return fail("context canceled");
  if (auto r = ExitResult(status); !r) {
    std::string err(result.err);
    while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
    return fail(err.empty() ? r.error().message() : r.error().message() + ": " + err);
  }
  return result;
}

Result<ChildProcess> ChildProcess::Start(const std::string& program,
                                         const std::vector<std::string>& args) {
  auto pid = Spawn(program, args, -1, -1);
  if (!pid) return std::unexpected(pid.error());
  return ChildProcess(*pid, PidFd(*pid));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      reaped_(std::exchange(other.reaped_, true)) {}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    int status = 0;
    ::waitpid(pid_, &status, WNOHANG);
  }
  if (pidfd_ >= 0) ::close(pidfd_);
}

Result<void> ChildProcess::Wait(std::stop_token stop) {
  if (reaped_) return fail("process already waited for");
  if (pidfd_ >= 0) {
    StopEvent stop_event(stop);
    for (;;) {
      pollfd fds[2] = {{pidfd_, POLLIN, 0}, {stop_event.fd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents != 0) break;
      if (fds[1].revents != 0) return fail("context canceled");
    }
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return fail(fmt::format("wait: {}", std::strerror(errno)));
  }
  reaped_ = true;
  return ExitResult(status);
}

}  // namespace tavelo::base
