// The child is made with fork and does only system calls before exec: the group list is
// read in the parent, since initgroups() is not safe in the child of a threaded process.
#include "control/host_program.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/text.h"
#include "base/unique_fd.h"

namespace tavelo::control {

namespace {

constexpr size_t kOutputCap = 64 * 1024;

Result<std::vector<gid_t>> GroupsOf(const UserIds& user) {
  int n = 32;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  while (getgrouplist(user.name.c_str(), user.gid, groups.data(), &n) < 0) {
    // On a short buffer the call leaves the needed count in `n`, so 40 groups fail once at 32 and
    // pass at 40. A failure that asks for no more room is a real error and would otherwise loop
    // forever.
    if (n <= static_cast<int>(groups.size())) return fail("cannot read groups of " + user.name);
    groups.resize(static_cast<size_t>(n));
  }
  groups.resize(static_cast<size_t>(n));
  return groups;
}

}  // namespace

std::optional<std::string> FindProgram(std::string_view name, std::string_view search_path) {
  for (std::string_view dir : base::Split(search_path, ':')) {
    // An empty entry is skipped, not taken as the current folder the way a shell does.
    if (dir.empty()) continue;
    std::string path = std::string(dir) + "/" + std::string(name);
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

Result<HostProgramResult> RunHostProgram(const HostProgram& program) {
  if (program.argv.empty()) return fail("no program");
  std::vector<gid_t> groups;
  if (program.user) {
    auto g = GroupsOf(*program.user);
    if (!g) return std::unexpected(g.error());
    groups = std::move(*g);
  }
  // The pointer arrays borrow the strings of `program` and are built before the fork, since the
  // child must not allocate.
  std::vector<char*> argv, envp;
  for (const auto& a : program.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : program.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int out[2];
  // Close-on-exec keeps these descriptors out of the program; the copies dup2 makes on 0, 1 and 2
  // lose the flag and stay open.
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(Error(std::strerror(errno)), "pipe");
  base::UniqueFd read_end(out[0]), write_end(out[1]);
  base::UniqueFd null_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int in_fd = program.stdin_fd >= 0 ? program.stdin_fd : null_fd.get();

  const pid_t pid = ::fork();
  if (pid < 0) return fail(Error(std::strerror(errno)), "fork");
  if (pid == 0) {
    ::setpgid(0, 0);
    if (::dup2(in_fd, 0) < 0 || ::dup2(write_end.get(), 1) < 0 || ::dup2(write_end.get(), 2) < 0)
      ::_exit(126);
    if (program.user) {
      const UserIds& u = *program.user;
      // Groups and gid go first, because giving up root's uid also gives up the right to change
      // them.
      if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(u.gid, u.gid, u.gid) != 0 ||
          ::setresuid(u.uid, u.uid, u.uid) != 0 || ::getuid() != u.uid || ::geteuid() != u.uid)
        ::_exit(125);
    }
    if (::chdir("/") != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // The parent's copy must close, or the read below would never see end of file.
  write_end.reset();

  HostProgramResult result;
  const auto deadline = std::chrono::steady_clock::now() + program.deadline;
  char buf[4096];
  for (;;) {
    // Rounded up: 0.4 ms left becomes 1 ms, where rounding down would give 0 and end the wait
    // early.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Both the group and the child are signalled, since the child may not have entered its own
    // group yet.
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p{read_end.get(), POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    const ssize_t got = ::read(read_end.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // With 65000 bytes held, a read of 4096 adds only 536. Reading goes on after the cap, so a
    // talkative program does not block on a full pipe.
    const size_t room = kOutputCap - std::min(kOutputCap, result.output.size());
    result.output.append(buf, std::min(room, static_cast<size_t>(got)));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Status 125 is the child's report of a failed switch; 126 and 127 come back as ordinary exit
  // codes.
  if (program.user && WIFEXITED(status) && WEXITSTATUS(status) == 125) {
    return fail("cannot switch to user " + program.user->name);
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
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
    // Set before `work` and read after the join, so it tells a failed switch from work that ran.
    switched = true;
    work();
  });
  t.join();
  if (!switched) return fail("cannot switch to user " + user.name);
  return {};
}

}  // namespace tavelo::control
