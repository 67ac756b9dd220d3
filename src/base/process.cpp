// The child is made with fork and does only system calls before exec (it is the child of a
// threaded process): the path, argument and environment arrays and the group list are built
// in the parent. A close-on-exec pipe tells the parent why an exec or user switch failed.
// Standard input is a socket pair, not a pipe, so a child that exits without reading it
// gives the writer EPIPE instead of a SIGPIPE that would end the agent.
#include "base/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/text.h"
#include "base/unique_fd.h"

extern char** environ;

namespace tavelo::base {

namespace {

constexpr std::string_view kDefaultSearchPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Stages a child reports on its error pipe.
enum ChildStage : int { kStageExec = 1, kStageUser = 2, kStageSetup = 3 };

struct ChildFailure {
  int stage = 0;
  int err = 0;
};

// `env` (or the agent's environment) with LC_ALL replaced by "C".
std::vector<std::string> ChildEnvironment(const std::optional<std::vector<std::string>>& env) {
  std::vector<std::string> out;
  const auto keep = [&](std::string_view e) {
    if (!e.starts_with("LC_ALL=")) out.emplace_back(e);
  };
  if (env) {
    for (const auto& e : *env) keep(e);
  } else {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) keep(*e);
  }
  out.emplace_back("LC_ALL=C");
  return out;
}

std::string_view SearchPathOf(const std::vector<std::string>& env) {
  for (const auto& e : env) {
    if (std::string_view(e).starts_with("PATH=")) return std::string_view(e).substr(5);
  }
  return kDefaultSearchPath;
}

std::vector<char*> Pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

Result<std::vector<gid_t>> GroupsOf(const UserIds& user) {
  int n = 32;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  while (getgrouplist(user.name.c_str(), user.gid, groups.data(), &n) < 0) {
    if (n <= static_cast<int>(groups.size())) return fail("cannot read groups of " + user.name);
    groups.resize(static_cast<size_t>(n));
  }
  groups.resize(static_cast<size_t>(n));
  return groups;
}

[[noreturn]] void ChildFail(int fd, int stage) {
  ChildFailure f{stage, errno};
  [[maybe_unused]] auto n = ::write(fd, &f, sizeof f);
  ::_exit(127);
}

// Starts the child; `in`, `out`, `err` become its streams (-1: /dev/null for `in`, the
// agent's own for the outputs).
Result<pid_t> Spawn(const ProcessSpec& spec, int in, int out, int err) {
  std::vector<std::string> env_s = ChildEnvironment(spec.env);
  const auto path = FindProgram(spec.program, SearchPathOf(env_s));
  if (!path) {
    return fail(fmt::format("exec: \"{}\": executable file not found in $PATH", spec.program),
                kProgramNotFound);
  }
  std::vector<gid_t> groups;
  if (spec.user) {
    auto g = GroupsOf(*spec.user);
    if (!g) return std::unexpected(g.error());
    groups = std::move(*g);
  }
  std::vector<std::string> argv_s{spec.program};
  argv_s.insert(argv_s.end(), spec.args.begin(), spec.args.end());
  auto argv = Pointers(argv_s);
  auto envp = Pointers(env_s);
  UniqueFd null_fd;
  if (in < 0) {
    null_fd.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    in = null_fd.get();
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(fmt::format("pipe: {}", std::strerror(errno)));
  UniqueFd report_r(report[0]), report_w(report[1]);

  const pid_t pid = ::fork();
  if (pid < 0) return fail(fmt::format("fork: {}", std::strerror(errno)));
  if (pid == 0) {
    const int fd = report_w.get();
    ::setpgid(0, 0);
    // The agent blocks SIGINT/SIGTERM in its threads; the child starts with every default.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::dup2(in, 0) < 0) ChildFail(fd, kStageSetup);
    if (out >= 0 && ::dup2(out, 1) < 0) ChildFail(fd, kStageSetup);
    if (err >= 0 && ::dup2(err, 2) < 0) ChildFail(fd, kStageSetup);
    if (spec.user) {
      const UserIds& u = *spec.user;
      if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(u.gid, u.gid, u.gid) != 0 ||
          ::setresuid(u.uid, u.uid, u.uid) != 0 || ::getuid() != u.uid || ::geteuid() != u.uid)
        ChildFail(fd, kStageUser);
      if (::chdir("/") != 0) ChildFail(fd, kStageSetup);
    }
    ::execve(path->c_str(), argv.data(), envp.data());
    ChildFail(fd, kStageExec);
  }
  report_w.reset();
  ChildFailure f;
  ssize_t n;
  while ((n = ::read(report_r.get(), &f, sizeof f)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof f)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (f.stage == kStageUser) return fail("cannot switch to user " + spec.user->name);
    return fail(fmt::format("fork/exec {}: {}", *path, std::strerror(f.err)));
  }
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

void Append(std::string& to, const char* data, size_t n, size_t cap) {
  if (cap == 0) {
    to.append(data, n);
    return;
  }
  const size_t room = cap - std::min(cap, to.size());
  to.append(data, std::min(room, n));
}

// Ends the child's whole group: SIGTERM, then SIGKILL once the child has exited or
// kStopGrace has passed. The child is not reaped until then, so its group id still names its
// group when the SIGKILL goes (a member that ignored SIGTERM or outlived it is caught).
void EndGroup(pid_t pid, int pidfd) {
  ::kill(-pid, SIGTERM);
  if (pidfd >= 0) {
    const auto until = std::chrono::steady_clock::now() + kStopGrace;
    for (;;) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd fd{pidfd, POLLIN, 0};
      const int n = ::poll(&fd, 1, static_cast<int>(left.count()));
      if (n > 0 || (n < 0 && errno != EINTR)) break;
    }
  }
  ::kill(-pid, SIGKILL);
}

}  // namespace

std::optional<std::string> FindProgram(std::string_view name, std::string_view search_path) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (::access(path.c_str(), X_OK) == 0) return path;
    return std::nullopt;
  }
  for (std::string_view dir : Split(search_path, ':')) {
    if (dir.empty()) continue;
    std::string path = std::string(dir) + "/" + std::string(name);
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0)
      return path;
  }
  return std::nullopt;
}

ProcessResult RunProcess(std::stop_token stop, const ProcessSpec& spec) {
  ProcessResult result;
  const auto failed = [&](Result<void> status) {
    result.status = std::move(status);
    return std::move(result);
  };
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0)
    return failed(fail(fmt::format("pipe: {}", std::strerror(errno))));
  UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0)
    return failed(fail(fmt::format("pipe: {}", std::strerror(errno))));
  UniqueFd err_r(err_pipe[0]), err_w(err_pipe[1]);
  UniqueFd in_w, in_r;
  if (spec.input) {
    int sp[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0)
      return failed(fail(fmt::format("socketpair: {}", std::strerror(errno))));
    in_r.reset(sp[0]);
    in_w.reset(sp[1]);
    ::shutdown(in_r.get(), SHUT_WR);
    ::fcntl(in_w.get(), F_SETFL, ::fcntl(in_w.get(), F_GETFL) | O_NONBLOCK);
  }
  const int in_fd = spec.input ? in_r.get() : spec.stdin_fd;
  auto pid = Spawn(spec, in_fd, out_w.get(), spec.merge_output ? out_w.get() : err_w.get());
  if (!pid) return failed(std::unexpected(pid.error()));
  out_w.reset();
  err_w.reset();
  in_r.reset();

  const auto deadline = spec.deadline
                            ? std::optional(std::chrono::steady_clock::now() + *spec.deadline)
                            : std::nullopt;
  StopEvent stop_event(stop);
  // Watched beside the outputs: a child that closed them can still hang.
  const UniqueFd pidfd(PidFd(*pid));
  std::optional<Error> ended;  // why the group was ended
  bool out_open = true, err_open = true, exited = !pidfd.valid();
  size_t in_off = 0;
  if (spec.input && spec.input->empty()) in_w.reset();
  char buf[16384];
  while (out_open || err_open || !exited) {
    int timeout = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    pollfd fds[5] = {{out_open ? out_r.get() : -1, POLLIN, 0},
                     {err_open ? err_r.get() : -1, POLLIN, 0},
                     {stop_event.fd(), POLLIN, 0},
                     {in_w.valid() ? in_w.get() : -1, POLLOUT, 0},
                     {exited ? -1 : pidfd.get(), POLLIN, 0}};
    const int n = ::poll(fds, 5, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      ended = Error(fmt::format("poll: {}", std::strerror(errno)));
    } else if (fds[2].revents != 0) {
      ended = Error("context canceled", kProcessCanceled);
    } else if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      ended = Error("context deadline exceeded", kProcessTimedOut);
    }
    if (ended) {
      EndGroup(*pid, pidfd.get());
      break;
    }
    if (fds[4].revents != 0) exited = true;
    if (fds[3].revents != 0) {
      const std::string& input = *spec.input;
      const ssize_t w = ::send(in_w.get(), input.data() + in_off, input.size() - in_off,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) in_off += static_cast<size_t>(w);
      // Done, or the child stopped reading: either way its input ends here.
      if (in_off == input.size() || (w < 0 && errno != EAGAIN && errno != EINTR)) in_w.reset();
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        Append(i == 0 ? result.out : result.err, buf, static_cast<size_t>(got), spec.output_cap);
      } else if (got == 0 || errno != EINTR) {
        (i == 0 ? out_open : err_open) = false;
      }
    }
  }
  in_w.reset();
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (ended) return failed(std::unexpected(*ended));
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  result.status = ExitResult(status);
  return result;
}

CommandResult realCommandRunner::Run(std::stop_token stop, std::string_view program,
                                     std::optional<std::string_view> input,
                                     std::span<const std::string> args) {
  ProcessSpec spec;
  spec.program = std::string(program);
  spec.args.assign(args.begin(), args.end());
  if (input) spec.input = std::string(*input);
  spec.deadline = deadline_;
  ProcessResult r = RunProcess(stop, spec);
  return CommandResult{std::move(r.out), std::move(r.err), std::move(r.status)};
}

Result<ChildProcess> ChildProcess::Start(const std::string& program,
                                         const std::vector<std::string>& args) {
  ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  auto pid = Spawn(spec, -1, -1, -1);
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
      if (fds[1].revents != 0) return fail("context canceled", kProcessCanceled);
    }
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return fail(fmt::format("wait: {}", std::strerror(errno)));
  }
  reaped_ = true;
  return ExitResult(status);
}

Result<void> RunAsUser(const UserIds& user, const std::function<void()>& work) {
  auto groups = GroupsOf(user);
  if (!groups) return std::unexpected(groups.error());
  bool switched = false;
  // The raw system calls change only this thread's credentials (the C library's wrappers
  // would change every thread's); the thread ends with them.
  std::thread t([&] {
    if (::syscall(SYS_setgroups, groups->size(), groups->data()) != 0) return;
    if (::syscall(SYS_setresgid, user.gid, user.gid, user.gid) != 0) return;
    if (::syscall(SYS_setresuid, user.uid, user.uid, user.uid) != 0) return;
    switched = true;
    work();
  });
  t.join();
  if (!switched) return fail("cannot switch to user " + user.name);
  return {};
}

}  // namespace tavelo::base
