// The SSH server's throughput and memory beside OpenSSH's sshd, run as root in a network and
// mount namespace of its own (port 22022 on a private loopback, sshd on 22122):
//   - 100 MiB of terminal output (`head -c 100M /dev/zero` in a login shell) through one
//     session of each server, with OpenSSH's client;
//   - the agent process's resident memory growth for 32 idle authenticated connections.
// Figures are reported, not asserted. Needs openssh-server (scripts/setup).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "ssh/remote_ssh_runtime.h"

namespace {

using namespace tavelo;

// Builds one fixture on first use, runs an agent SSH server inside this process and sshd as a
// child, then drives both with external ssh clients. TheServers() must come before SshArgs() in a
// benchmark, because the fixture's constructor fills in dir, where the client key lies. The
// agent's memory can be read from /proc/self only because it shares this process. The fixture's
// destructor stops both servers before it removes dir.
std::string dir;

void Sh(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(2);
  }
}

// The text after "VmRSS:" is blanks, a number and a unit; stol skips the blanks and stops at the
// unit. Returns 0 if no such line exists.
long RssKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

struct Servers {
  // Declared before runtime, which is given its address: members are destroyed in reverse order,
  // so the logger outlives it.
  base::Logger log{"bench", ::open("/dev/null", O_WRONLY)};
  std::unique_ptr<ssh::remoteSSHRuntime> runtime;
  pid_t sshd = -1;
  std::stop_source stop;

  Servers() {
    // Must precede both servers: the threads and processes started later inherit these namespaces,
    // so servers and clients meet on the same private loopback.
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) std::exit(2);
    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    // A new network namespace starts with its loopback down.
    Sh("ip link set lo up");
    char tmpl[] = "/tmp/tavelo-ssh-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    Sh("ssh-keygen -q -t ed25519 -N '' -f " + dir + "/client");
    Sh("ssh-keygen -q -t ed25519 -N '' -f " + dir + "/sshd_host");
    Sh("mkdir -m 700 " + dir + "/store");
    // The temporary stream closes at the end of this statement, so the file is complete before
    // sshd reads it.
    std::ofstream(dir + "/sshd_config")
        << "Port 22122\nListenAddress 127.0.0.1\nHostKey " << dir << "/sshd_host\n"
        << "AuthorizedKeysFile " << dir << "/client.pub\nPermitRootLogin yes\nUsePAM no\n"
        << "PidFile none\nStrictModes no\n";
    Sh("mkdir -p /run/sshd");
    sshd = ::fork();
    // With -D sshd stays in the foreground, so the forked pid is the server that the destructor
    // signals and reaps.
    if (sshd == 0) {
      ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", (dir + "/sshd_config").c_str(),
              nullptr);
      // Reached only if exec fails; _Exit skips the exit handlers and static destructors copied
      // from the parent.
      std::_Exit(127);
    }
    core::Config cfg;
    cfg.RemoteSSHEnabled = true;
    cfg.RemoteSSHAllowedUsers = {"root"};
    cfg.StorePath = dir + "/store";
    runtime = ssh::remoteSSHRuntime::newRemoteSSHRuntime(cfg, &log, {.pin_path = dir + "/no-pin"});
    if (!runtime || !runtime->Start(stop.get_token(), "", "")) std::exit(2);
    control::RemoteSSHAgentConfig c;
    c.enabled = true;
    std::ifstream pub(dir + "/client.pub");
    std::stringstream ss;
    ss << pub.rdbuf();
    c.authorized_keys = {ss.str()};
    c.allowed_users = {"root"};
    runtime->ApplyConfig(c);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // sshd listening
  }
  ~Servers() {
    runtime->Close();
    ::kill(sshd, SIGTERM);
    ::waitpid(sshd, nullptr, 0);
    std::filesystem::remove_all(dir);
  }
};

Servers& TheServers() {
  static Servers s;
  return s;
}

// The destination comes last, and callers append further options such as -tt or -N after it.
// BatchMode makes a client fail rather than wait at a prompt.
std::string SshArgs(int port) {
  return "ssh -F /dev/null -i " + dir + "/client -o IdentitiesOnly=yes -o BatchMode=yes " +
         "-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -p " +
         std::to_string(port) + " root@127.0.0.1";
}

// The commands reach a login shell through stdin, so -tt is needed to force a terminal although
// stdin is a pipe. The time includes connecting, authentication and shell start.
void Cat(benchmark::State& state, int port) {
  TheServers();
  const std::string cmd = "echo 'stty raw -echo; head -c 104857600 /dev/zero; exit' | " +
                          SshArgs(port) + " -tt | wc -c";
  for (auto _ : state) {
    FILE* p = ::popen(cmd.c_str(), "r");
    long bytes = 0;
    if (std::fscanf(p, "%ld", &bytes) != 1) bytes = 0;
    ::pclose(p);
    state.counters["bytes_received"] = static_cast<double>(bytes);
  }
  // Throughput uses the nominal size, 100 * 1024 * 1024 bytes, not the count from wc;
  // bytes_received shows whether the transfer was complete.
  state.SetBytesProcessed(state.iterations() * 104857600LL);
}

void BM_Cat100MiB_Agent(benchmark::State& state) { Cat(state, 22022); }
void BM_Cat100MiB_OpenSSH(benchmark::State& state) { Cat(state, 22122); }

void BM_IdleConnections32_AgentRss(benchmark::State& state) {
  TheServers();
  for (auto _ : state) {
    long before = RssKiB();
    std::vector<pid_t> clients;
    for (int i = 0; i < 32; ++i) {
      // -N: authenticated, no session; the client stays until it is ended below.
      pid_t pid = ::fork();
      // exec replaces the shell with ssh, so the recorded pid is the client's own and SIGTERM
      // reaches it.
      if (pid == 0) {
        ::execl("/bin/sh", "sh", "-c", ("exec " + SshArgs(22022) + " -N").c_str(), nullptr);
        std::_Exit(127);
      }
      clients.push_back(pid);
    }
    // This fixed wait dominates the benchmark's time; the counters are the result. Growth from
    // 40000 to 43200 KiB would give 100 KiB per connection.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    long after = RssKiB();
    state.counters["rss_before_kib"] = static_cast<double>(before);
    state.counters["rss_32_idle_kib"] = static_cast<double>(after);
    state.counters["kib_per_connection"] = static_cast<double>(after - before) / 32.0;
    for (pid_t pid : clients) ::kill(pid, SIGTERM);
    for (pid_t pid : clients) ::waitpid(pid, nullptr, 0);
  }
}

// Wall time is used because the work happens in other processes and threads, outside the benchmark
// thread's CPU time.
BENCHMARK(BM_Cat100MiB_Agent)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Cat100MiB_OpenSSH)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IdleConnections32_AgentRss)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
