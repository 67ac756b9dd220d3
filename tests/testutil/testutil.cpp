/*
 * Runs programs for tests and reads facts about files, ports and the test process itself. Run
 * feeds and drains its child through pipes in one poll loop until the output ends or time is up,
 * while BackgroundProcess sends output to a log file and returns at once. Both put the child in a
 * process group of its own, so that a kill can also reach what the child started. In
 * BackgroundProcess a positive pid_ means a child not yet reaped; Wait and Stop reset it after
 * reaping, and Signal and Stop do nothing from then on.
 */
#include "testutil/testutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of live heap bytes (g++ ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

extern char** environ;

namespace tavelo::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tavelo-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl holds the real name afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The overload with an error code reports failures through ec instead of throwing, which a
  // destructor must not do.
  std::filesystem::remove_all(path_, ec);
}

namespace {

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

ProgramResult Run(const std::vector<std::string>& argv, const RunOptions& opts) {
  int in[2], out[2], err[2];
  // Close-on-exec removes the child's spare copies of the pipe ends at exec; the dup2 copies on 0,
  // 1 and 2 do not carry the flag. Were the child to keep in[1], its stdin would never reach end
  // of file.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");

  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    // Inherited values of keys in opts.env are dropped here and the new ones added after the loop,
    // so no key appears twice. A key in both env and unset_env ends up set.
    if (opts.env.count(key)) continue;
    bool drop = false;
    for (const auto& u : opts.unset_env) drop |= (u == key);
    if (!drop) env_store.push_back(kv);
  }
  for (const auto& [k, v] : opts.env) env_store.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers are taken only once env_store is complete, since a later push_back could move the
  // strings. All of this is built before fork, which leaves the child little to do before exec.
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    setpgid(0, 0);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // 126 marks a directory that could not be entered and 127 below a program that could not be
    // run, the codes a shell uses.
    if (opts.cwd && chdir(opts.cwd->c_str()) != 0) _exit(126);
    // Set before execvp, so the PATH used to find the program is the one from the new environment.
    environ = envp.data();
    execvp(argp[0], argp.data());
    _exit(127);
  }
  // The parent gives up the child's ends. If it kept out[1] or err[1] open, the reads below would
  // never see end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);

  ProgramResult r;
  size_t written = 0;
  int infd = in[1];
  if (opts.stdin_data.empty()) {
    close(infd);
    infd = -1;
  } else {
    // Writing must not block: a child that prints a lot before it reads would fill its output pipe
    // while the parent was stuck on stdin, and both would wait for each other.
    SetNonBlocking(infd);
  }
  SetNonBlocking(out[0]);
  SetNonBlocking(err[0]);
  auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  bool out_open = true, err_open = true;
  // The loop ends when both streams are closed, not when the child exits, so a descendant that
  // still holds stdout keeps it going until the timeout.
  while (out_open || err_open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timed_out = true;
      // The negative pid addresses the whole group made by setpgid in the child.
      kill(-pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    if (out_open) fds[n++] = {out[0], POLLIN, 0};
    if (err_open) fds[n++] = {err[0], POLLIN, 0};
    if (infd >= 0) fds[n++] = {infd, POLLOUT, 0};
    if (poll(fds, n, static_cast<int>(std::min<long>(left.count(), 100))) < 0 && errno != EINTR)
      break;
    char buf[65536];
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == infd) {
        ssize_t w = write(infd, opts.stdin_data.data() + written, opts.stdin_data.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN) written = opts.stdin_data.size();
        if (written == opts.stdin_data.size()) {
          close(infd);
          infd = -1;
        }
        continue;
      }
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (fds[i].fd == out[0] ? r.out : r.err).append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        (fds[i].fd == out[0] ? out_open : err_open) = false;
      }
    }
  }
  if (infd >= 0) close(infd);
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!r.timed_out && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  return r;
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // The condition is tested before the time, so it runs at least once even with a limit of zero,
    // and once more after the last sleep.
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string ReadFile(const std::filesystem::path& p) {
  // A file that cannot be opened gives an empty string, not an error.
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const std::filesystem::path& p, const std::string& content) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
}

std::filesystem::path BuiltProgram(const std::string& relative) {
  return std::filesystem::path(TAVELO_BINARY_DIR) / relative;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const std::filesystem::path& log,
                                     const std::vector<std::string>& env)
    : log_(log) {
  pid_ = fork();
  if (pid_ == 0) {
    setpgid(0, 0);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    // putenv keeps the pointer instead of copying, which works because `env` stays alive in the
    // child until exec.
    for (const auto& kv : env) putenv(const_cast<char*>(kv.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
}

BackgroundProcess::~BackgroundProcess() { Stop(); }

void BackgroundProcess::Signal(int sig) {
  // Reaches the process alone, not its group, unlike Stop.
  if (pid_ > 0) kill(pid_, sig);
}

int BackgroundProcess::Wait(std::chrono::milliseconds limit) {
  int status = -1;
  bool ended = WaitFor(
      [&] {
        if (pid_ <= 0) return true;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
          // The pid may be reused once reaped, so it is forgotten here. The status is kept in
          // exit_, and a later Wait returns it at once.
          pid_ = -1;
          exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
          return true;
        }
        return false;
      },
      limit);
  return ended ? exit_ : -1;
}

void BackgroundProcess::Stop() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGTERM);
  // Wait gives -1 both for a timeout and for a death by signal, so pid_ tells them apart. A child
  // that SIGTERM killed has pid_ already at -1 and gets no SIGKILL.
  if (Wait(std::chrono::seconds(5)) == -1 && pid_ > 0) {
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

std::string UniqueTunName() {
  static std::atomic<int> next{0};
  // The pid separates processes and the counter separates names within one. With a 7-digit pid,
  // "tt" and "x" leave 5 digits for the counter within 15 bytes.
  return "tt" + std::to_string(::getpid()) + "x" + std::to_string(next++);
}

std::vector<std::string> IsolatedAgentFlags(const std::string& tun) {
  return {"--tun=" + tun,
          "--quic-listen=",
          "--magic-dns-addr=",
          "--magic-dns-doh-addr=",
          "--remote-ssh-enabled=false",
          "--trust-mesh-ca=false"};
}

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

size_t HeapBytesInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  // Large blocks that malloc maps on their own are missing from uordblks and counted in hblkhd, so
  // both are needed.
  return info.uordblks + info.hblkhd;
#endif
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0, so the kernel picks the port and getsockname reads it back. Nothing
  // reserves it after close, so the caller should bind it soon.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool Accepting(const std::string& host, int port) {
  sockaddr_storage ss{};
  socklen_t len;
  int family = host.find(':') == std::string::npos ? AF_INET : AF_INET6;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    len = sizeof *a;
  }
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The kernel completes a connection for a listening socket before the program calls accept, so
  // true means listening. The server then sees a connection that closes without sending data.
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  close(fd);
  return ok;
}

}  // namespace tavelo::testing
