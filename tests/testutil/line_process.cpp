/*
 * Runs a child program over two pipes and exchanges text lines with it. Ask writes one command and
 * then hands over to ReadLine, which takes the next line of the child's output. Bytes read past a
 * newline stay in buffered_ for the next call, so replies are matched to commands by order alone.
 */
#include "testutil/line_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "testutil/testutil.h"

namespace tavelo::testing {

LineProcess::LineProcess(const std::vector<std::string>& argv, const std::filesystem::path& log)
    : log_(log) {
  int in[2], out[2];
  // O_CLOEXEC closes the original pipe ends at exec, while the dup2 copies on 0 and 1 stay open.
  // Without it the child would keep its own in[1] and never see end of input.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    dup2(in[0], 0);
    dup2(out[1], 1);
    if (err >= 0) dup2(err, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent. The parent notices a
    // failed exec only as "err exited".
    _exit(127);
  }
  close(in[0]);
  // While this process held out[1], read would never report end of file after the child ends.
  close(out[1]);
  to_ = in[1];
  from_ = out[0];
  // A program that died must not kill the test with SIGPIPE on the next command.
  signal(SIGPIPE, SIG_IGN);
}

LineProcess::~LineProcess() {
  if (to_ >= 0) close(to_);  // end of input: the program quits on its own
  if (pid_ > 0) {
    bool ended =
        WaitFor([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::seconds(2));
    if (!ended) {
      // The second waitpid blocks, which is fine after SIGKILL, and leaves no zombie.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  if (from_ >= 0) close(from_);
}

std::string LineProcess::ReadLine(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so 0.9 ms left already counts as a timeout.
    if (left.count() <= 0) return "err timeout waiting for reply";
    pollfd p{from_, POLLIN, 0};
    int r = poll(&p, 1, int(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char buf[65536];
    ssize_t n = read(from_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "err exited";
    buffered_.append(buf, size_t(n));
  }
}

std::string LineProcess::Ask(const std::string& line, std::chrono::milliseconds limit) {
  std::string out = line + "\n";
  for (size_t off = 0; off < out.size();) {
    ssize_t n = write(to_, out.data() + off, out.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "err exited";
    off += size_t(n);
  }
  return ReadLine(limit);
}

std::string LineProcess::Log() const { return ReadFile(log_); }

}  // namespace tavelo::testing
