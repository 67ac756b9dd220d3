// Small helpers for tests: a temporary directory removed afterwards, running a program
// with captured streams and a time limit or beside the test, waiting on a condition with a
// bound, and loopback ports.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavelo::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

struct ProgramResult {
  int exit_code = -1;  // -1 when killed by a signal or the time limit
  bool timed_out = false;
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string stdin_data;
  std::map<std::string, std::string> env;  // added to (or replacing in) the current environment
  std::vector<std::string> unset_env;      // removed from the environment
  std::chrono::milliseconds timeout{60000};
  std::optional<std::filesystem::path> cwd;
};

// Runs argv[0] (looked up in PATH) and waits for it to end or the limit to pass.
ProgramResult Run(const std::vector<std::string>& argv, const RunOptions& opts = {});

// Polls `cond` until it holds or `limit` passes; returns whether it held.
bool WaitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds limit = std::chrono::seconds(10));

std::string ReadFile(const std::filesystem::path& p);
void WriteFile(const std::filesystem::path& p, const std::string& content);

// Path of a built program in the build tree, for example "src/tavelo-agent".
std::filesystem::path BuiltProgram(const std::string& relative);

// A program running beside the test (looked up in PATH), stopped (SIGTERM, then SIGKILL) when
// it goes away. Its output goes to `log` so failures can show it; `env` entries ("K=V") are
// added to its environment.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const std::filesystem::path& log,
                    const std::vector<std::string>& env = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string Output() const { return ReadFile(log_); }
  void Signal(int sig);
  // Waits up to `limit` for the process to end; returns its exit status or -1.
  int Wait(std::chrono::milliseconds limit);
  void Stop();

 private:
  pid_t pid_ = -1;
  int exit_ = -1;
  std::filesystem::path log_;
};

// A TCP port that was free a moment ago on 127.0.0.1.
int FreePort();

// A TUN interface name no other test process uses ("tt<pid>x<n>", at most 15 bytes).
std::string UniqueTunName();
// Flags that keep an agent started by a test off the host's fixed resources, so tests can run
// side by side: a TUN device of its own (`tun`), no QUIC listener on the fixed port, no mesh
// DNS on port 53, no SSH server on port 22022, and the mesh CA kept out of the host's trust
// stores.
std::vector<std::string> IsolatedAgentFlags(const std::string& tun);

// Whether something accepts TCP connections on host:port (IPv4 or IPv6 literal).
bool Accepting(const std::string& host, int port);

// Threads of this process now.
size_t ThreadCount();

// Bytes held by this process's live heap allocations now (the sanitizer's allocator's count
// in a sanitized build).
size_t HeapBytesInUse();

// The bytes of a text, as the stream and datagram calls take them.
inline std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace tavelo::testing
