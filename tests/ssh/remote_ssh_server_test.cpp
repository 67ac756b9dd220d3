// The server against OpenSSH's own client, inside this process's network and mount namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "ssh/login_process.h"
#include "ssh/remote_ssh_runtime.h"
#include "ssh/ssh_key.h"
#include "ssh/ssh_keygen.h"
#include "ssh/ssh_sandbox.h"
#include "testutil/log_capture.h"
#include "testutil/testutil.h"

namespace tavelo::ssh {
namespace {

using testing::ReadFile;
using testing::WriteFile;

// A stand-in for the host's util-linux `login`: records its arguments and environment, then
// runs the shell (or, with `ignore_hup`, a shell that ignores SIGHUP).
void WriteFakeLogin(const std::filesystem::path& dir, bool ignore_hup = false) {
  std::filesystem::create_directories(dir / "bin");
  auto rec = dir / "login-record";
  WriteFile(
      dir / "bin" / "login",
      "#!/bin/sh\n"
      "if [ \"$1\" = --version ]; then echo 'login from util-linux 2.38.1'; exit 0; fi\n"
      "printf '%s\\n' \"$@\" > " +
          rec.string() +
          ".argv\n"
          "env > " +
          rec.string() +
          ".env\n"
          "pwd > " +
          rec.string() +
          ".pwd\n"
          "echo $$ > " +
          rec.string() + ".pid\n" +
          (ignore_hup ? "trap '' HUP\nexec /bin/sh -c 'trap \"\" HUP; while :; do sleep 1; done'\n"
                      : "exec /bin/sh\n"));
  ::chmod((dir / "bin" / "login").c_str(), 0755);
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "store");
    ::chmod((dir_ / "store").c_str(), 0700);
    cfg_.RemoteSSHEnabled = true;
    cfg_.RemoteSSHAllowedUsers = {"*"};
    cfg_.StorePath = (dir_ / "store").string();
    WriteFakeLogin(dir_.path());
    std::string path = (dir_ / "bin").string() + ":" + std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
    user_key_ = testing::MakeKey(dir_.path(), "user");
    ca_key_ = testing::MakeKey(dir_.path(), "ca");
  }
  void TearDown() override {
    if (rt_) rt_->Close();
    if (HasFailure()) {
      for (const auto& e : log_.Lines()) std::cerr << e.dump() << "\n";
    }
  }

  remoteSSHRuntime& Start(std::chrono::milliseconds handshake = remoteSSHHandshakeTimeout) {
    rt_ = remoteSSHRuntime::newRemoteSSHRuntime(
        cfg_, &log_, {.pin_path = dir_ / "pin", .handshake_timeout = handshake});
    EXPECT_TRUE(rt_);
    auto ok = rt_->Start(stop_.get_token(), "100.64.0.1", "");
    EXPECT_TRUE(ok) << ok.error().message();
    core::AgentCapabilities caps;
    rt_->AugmentCapabilities(caps);
    WriteFile(dir_ / "known_hosts", "[127.0.0.1]:22022 " + caps.remote_ssh_host_key + "\n");
    return *rt_;
  }

  void AllowGatewayKey(std::vector<std::string> users = {"alice"}) {
    control::RemoteSSHAgentConfig c;
    c.enabled = true;
    c.authorized_keys = {ReadFile(user_key_.string() + ".pub")};
    c.allowed_users = std::move(users);
    rt_->ApplyConfig(c);
  }

  testing::ProgramResult Ssh(const std::string& user, std::vector<std::string> extra,
                             const std::string& input = "", const std::string& term = "vt220") {
    std::vector<std::string> argv = {"ssh",
                                     "-F",
                                     "/dev/null",
                                     "-i",
                                     user_key_.string(),
                                     "-o",
                                     "IdentitiesOnly=yes",
                                     "-o",
                                     "BatchMode=yes",
                                     "-o",
                                     "StrictHostKeyChecking=yes",
                                     "-o",
                                     "UserKnownHostsFile=" + (dir_ / "known_hosts").string(),
                                     "-o",
                                     "ConnectTimeout=10",
                                     "-p",
                                     "22022",
                                     user + "@127.0.0.1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return testing::Run(
        argv, {.stdin_data = input, .env = {{"TERM", term}}, .timeout = std::chrono::seconds(30)});
  }

  testing::TempDir dir_;
  testing::LogCapture log_;
  core::Config cfg_;
  std::stop_source stop_;
  std::unique_ptr<remoteSSHRuntime> rt_;
  std::filesystem::path user_key_, ca_key_;
};

TEST_F(ServerTest, GatewayKeyLoginRunsLoginOnATerminal) {
  Start();
  AllowGatewayKey();
  auto r = Ssh("alice", {"-tt"}, "stty size; exit 3\n");
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_NE(r.out.find("24 80"), std::string::npos) << r.out;

  auto rec = dir_ / "login-record";
  EXPECT_EQ(ReadFile(rec.string() + ".argv"), "-f\nalice\n-h\n127.0.0.1\n-p\n");
  EXPECT_EQ(std::string(base::TrimSpace(ReadFile(rec.string() + ".pwd"))),
            testing::SandboxDir() + "/home-alice");
  auto env = ReadFile(rec.string() + ".env");
  for (std::string want :
       {"HOME=" + testing::SandboxDir() + "/home-alice", std::string("USER=alice"),
        std::string("LOGNAME=alice"), std::string("SHELL=/bin/sh"), std::string("TERM=vt220"),
        std::string(kRemoteSSHPath), std::string("TAVELO_REMOTE_SSH=1"),
        std::string("SSH_CLIENT=127.0.0.1 "), std::string("SSH_CONNECTION=127.0.0.1 ")}) {
    EXPECT_NE(env.find(want), std::string::npos) << want << " in\n" << env;
  }
  // Nothing of the agent's own environment is passed on (the shell adds PWD and SHLVL).
  EXPECT_EQ(env.find((dir_ / "bin").string()), std::string::npos);

  auto closed = log_.Find("remote_ssh_session_closed");
  EXPECT_EQ(closed["exit_status"], 3);
  EXPECT_EQ(closed["user"], "alice");

  // A terminal type outside [A-Za-z0-9._+-] (or too long) gives the default.
  EXPECT_EQ(Ssh("alice", {"-tt"}, "exit 0\n", "x'; rm -rf /").exit_code, 0);
  EXPECT_NE(ReadFile(rec.string() + ".env").find("TERM=xterm-256color\n"), std::string::npos);
}

TEST_F(ServerTest, HostLoginProgramsPassTheShellsStatusOn) {
  // The host's own programs. Debian's login is shadow's, which ends with 0 whatever its shell
  // returned, so the shell is opened through runuser -l instead. A login program may flush
  // terminal input when it starts, so the commands are typed a moment later.
  std::filesystem::remove(dir_ / "bin" / "login");
  ASSERT_TRUE(findRemoteSSHExecutable({"login"}));
  ASSERT_FALSE(remoteSSHLoginIsUtilLinux(*findRemoteSSHExecutable({"login"})));
  auto runuser = findRemoteSSHExecutable({"runuser"});
  ASSERT_TRUE(runuser);
  auto program = remoteSSHLoginSwitcher({.username = "alice"}, "127.0.0.1");
  ASSERT_TRUE(program);
  EXPECT_EQ(program->first, *runuser);
  EXPECT_EQ(program->second,
            (std::vector<std::string>{"-l", "-w", "TAVELO_REMOTE_SSH,SSH_CLIENT,SSH_CONNECTION",
                                      "alice"}));

  Start();
  AllowGatewayKey();
  std::string ssh = "ssh -F /dev/null -i " + user_key_.string() +
                    " -o IdentitiesOnly=yes -o BatchMode=yes -o UserKnownHostsFile=" +
                    (dir_ / "known_hosts").string() + " -p 22022 -tt alice@127.0.0.1";
  size_t sessions = 0;
  for (int status : {7, 0, 3}) {
    auto r = testing::Run(
        {"sh", "-c",
         "(sleep 2; echo 'echo \"who=$(id -un) tag=$TAVELO_REMOTE_SSH from=${SSH_CLIENT%% *}\"; "
         "exit " +
             std::to_string(status) + "') | " + ssh},
        {.timeout = std::chrono::seconds(30)});
    EXPECT_EQ(r.exit_code, status) << r.out << r.err;
    EXPECT_NE(r.out.find("who=alice tag=1 from=127.0.0.1"), std::string::npos) << r.out;
    ++sessions;
    ASSERT_TRUE(
        testing::WaitFor([&] { return log_.Count("remote_ssh_session_closed") == sessions; },
                         std::chrono::seconds(10)));
    nlohmann::json closed;
    for (const auto& line : log_.Lines()) {
      if (line["msg"] == "remote_ssh_session_closed") closed = line;
    }
    EXPECT_EQ(closed["exit_status"], status) << closed.dump();
  }
  EXPECT_FALSE(remoteSSHLoginIsUtilLinux("/bin/true"));
}

TEST_F(ServerTest, CertificateLoginsFollowThePin) {
  WriteFile(dir_ / "pin", ReadFile(ca_key_.string() + ".pub") + "# rotation_id: 1\n");
  testing::SignKey(ca_key_, user_key_, "op-42", {"-n", "alice", "-z", "77"});
  Start();
  EXPECT_EQ(log_.Find("remote_ssh_sshca_loaded")["auth_mode"], "user_cert");
  auto r = Ssh("alice", {"-tt"}, "exit 0\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto auth = log_.Find("remote_ssh_cert_auth");
  EXPECT_EQ(auth["principal"], "alice");
  EXPECT_EQ(auth["key_id"], "op-42");
  EXPECT_EQ(auth["cert_serial"], 77);

  // The same certificate for another login name fails the handshake.
  r = Ssh("bob", {"-tt"}, "exit 0\n");
  EXPECT_EQ(r.exit_code, 255);
  // The server logs the refusal on its own thread, possibly after the client has gone.
  ASSERT_TRUE(
      testing::WaitFor([&] { return !log_.Find("remote_ssh_handshake_failed").is_null(); }));
  EXPECT_NE(log_.Find("remote_ssh_handshake_failed")["error"].get<std::string>().find(
                "principal mismatch: cert=[alice] want=bob"),
            std::string::npos);
}

TEST_F(ServerTest, RefusesEverythingButAShell) {
  Start();
  AllowGatewayKey();
  auto exec = Ssh("alice", {"id"});
  EXPECT_NE(exec.exit_code, 0);
  auto forward = Ssh("alice", {"-W", "127.0.0.1:22022"});
  EXPECT_NE(forward.exit_code, 0);
  EXPECT_NE(forward.err.find("open failed"), std::string::npos) << forward.err;
  auto remote_fwd =
      Ssh("alice", {"-tt", "-o", "ExitOnForwardFailure=yes", "-R", "0:127.0.0.1:1"}, "exit 0\n");
  EXPECT_NE(remote_fwd.exit_code, 0);
  auto sftp = testing::Run(
      {"sftp", "-F", "/dev/null", "-i", user_key_.string(), "-o", "IdentitiesOnly=yes", "-o",
       "BatchMode=yes", "-o", "UserKnownHostsFile=" + (dir_ / "known_hosts").string(), "-P",
       "22022", "alice@127.0.0.1"},
      {.stdin_data = "ls\n", .timeout = std::chrono::seconds(30)});
  EXPECT_NE(sftp.exit_code, 0);
  // Still serves a shell afterwards.
  EXPECT_EQ(Ssh("alice", {"-tt"}, "exit 5\n").exit_code, 5);
}

TEST_F(ServerTest, KeysAndUsersTheServerRefuses) {
  Start();
  AllowGatewayKey({"alice", "root", "carol"});
  // root is named by the coordinator but not locally ("*" never admits root).
  EXPECT_EQ(Ssh("root", {"-tt"}, "exit 0\n").exit_code, 255);
  EXPECT_EQ(Ssh("carol", {"-tt"}, "exit 0\n").exit_code, 255);
  // A plain key that is the CA key itself is no gateway key.
  WriteFile(dir_ / "pin", ReadFile(ca_key_.string() + ".pub"));
  user_key_ = ca_key_;
  EXPECT_EQ(Ssh("alice", {"-tt"}, "exit 0\n").exit_code, 255);
  // Each refusal is logged on the server's own thread, possibly after its client has gone
  // and in any order: wait for all three, then look for the key's.
  ASSERT_TRUE(testing::WaitFor([&] { return log_.Count("remote_ssh_handshake_failed") >= 3; }));
  bool key_denied = false;
  for (const auto& e : log_.Lines()) {
    if (e.value("msg", "") == "remote_ssh_handshake_failed" &&
        e.value("error", "").find("remote ssh key denied") != std::string::npos) {
      key_denied = true;
    }
  }
  EXPECT_TRUE(key_denied);
}

TEST_F(ServerTest, ApplyConfigReplacesKeysAndUsers) {
  Start();
  control::RemoteSSHAgentConfig c;
  c.enabled = true;
  std::string line(base::TrimSpace(ReadFile(user_key_.string() + ".pub")));
  c.authorized_keys = {"  " + line + "  ", "ssh-ed25519 broken", line};
  c.allowed_users = {"*", "alice"};
  rt_->ApplyConfig(c);
  core::AgentCapabilities caps;
  rt_->AugmentCapabilities(caps);
  EXPECT_TRUE(caps.remote_ssh_enabled);
  EXPECT_EQ(caps.remote_ssh_gateway_key_fingerprints.size(), 2u);  // listed twice, stored once
  EXPECT_NE(caps.remote_ssh_gateway_key_updated_at, std::chrono::system_clock::time_point{});
  EXPECT_TRUE(rt_->authorizeUser("alice"));
  EXPECT_EQ(rt_->authorizeUser("bob").error().message(), "remote ssh user is not allowed");

  rt_->ApplyConfig(std::nullopt);  // back to the local "*"
  rt_->AugmentCapabilities(caps);
  EXPECT_FALSE(caps.remote_ssh_enabled);
  EXPECT_TRUE(caps.remote_ssh_gateway_key_fingerprints.empty());
  EXPECT_TRUE(rt_->authorizeUser("bob"));

  c.enabled = false;  // switched off by the coordinator: nobody
  rt_->ApplyConfig(c);
  EXPECT_EQ(rt_->authorizeUser("alice").error().message(), "remote ssh user is not allowed");
}

TEST_F(ServerTest, HostKeyIsKeptAcrossRestarts) {
  Start();
  core::AgentCapabilities first;
  rt_->AugmentCapabilities(first);
  EXPECT_EQ(first.remote_ssh_port, 22022);
  EXPECT_FALSE(first.remote_ssh_enabled);  // no gateway key yet
  EXPECT_TRUE(first.supports_remote_ssh);
  rt_->Close();
  core::AgentCapabilities closed;
  rt_->AugmentCapabilities(closed);
  EXPECT_FALSE(closed.remote_ssh_enabled);
  EXPECT_EQ(
      rt_->authorizePublicKey("alice", "ssh-ed25519", std::vector<uint8_t>{1}).error().message(),
      "remote ssh disabled");
  rt_.reset();

  auto key_file = dir_ / "store" / "remote_ssh_host_ed25519";
  struct stat st {};
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(ReadFile(key_file).find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
  // A PKCS #8 Ed25519 key whose public half is the reported host key.
  auto pub =
      testing::Run({"openssl", "pkey", "-in", key_file.string(), "-pubout", "-outform", "DER"});
  ASSERT_EQ(pub.exit_code, 0) << pub.err;
  auto host = ParseAuthorizedKey(first.remote_ssh_host_key);
  ASSERT_TRUE(host);
  EXPECT_TRUE(pub.out.ends_with(std::string(host->blob.end() - 32, host->blob.end())));

  Start();
  AllowGatewayKey();
  core::AgentCapabilities second;
  rt_->AugmentCapabilities(second);
  EXPECT_EQ(second.remote_ssh_host_key, first.remote_ssh_host_key);
  EXPECT_TRUE(second.remote_ssh_enabled);
  EXPECT_EQ(second.remote_ssh_gateway_key_fingerprints.size(), 1u);
  WriteFile(dir_ / "known_hosts", "[127.0.0.1]:22022 " + first.remote_ssh_host_key + "\n");
  EXPECT_EQ(Ssh("alice", {"-tt"}, "exit 0\n").exit_code, 0);
}

TEST_F(ServerTest, HostKeyFolderAndFileProblems) {
  ::chmod((dir_ / "store").c_str(), 0777);
  auto rt = remoteSSHRuntime::newRemoteSSHRuntime(cfg_, &log_, {.pin_path = dir_ / "pin"});
  auto r = rt->Start(stop_.get_token(), "", "");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("without group or other write access"), std::string::npos);
  ::chmod((dir_ / "store").c_str(), 0700);

  WriteFile(dir_ / "store" / "remote_ssh_host_ed25519", "not a key\n");
  r = rt->Start(stop_.get_token(), "", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("parse remote ssh host key: ", 0), 0u);
  EXPECT_EQ(ReadFile(dir_ / "store" / "remote_ssh_host_ed25519"), "not a key\n");

  WriteFile(dir_ / "store" / "remote_ssh_host_ed25519", "  \n");
  EXPECT_TRUE(rt->Start(stop_.get_token(), "", ""));
  EXPECT_TRUE(rt->Start(stop_.get_token(), "", ""));  // a second start changes nothing
  rt->Close();
}

TEST_F(ServerTest, PortTakenFailsStart) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(22022);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  auto rt = remoteSSHRuntime::newRemoteSSHRuntime(cfg_, &log_, {.pin_path = dir_ / "pin"});
  auto r = rt->Start(stop_.get_token(), "", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("listen on loopback 127.0.0.1:22022: ", 0), 0u);
  ::close(fd);

  // Start-up's way out: the error line, the line on standard error, status 1.
  const auto log_path = dir_ / "agent.log";
  base::UniqueFd log_fd(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  ASSERT_TRUE(log_fd.valid());
  base::Logger agent_log("agent", log_fd.get());
  GTEST_FLAG_SET(death_test_style, "fast");  // the child writes the log file this test reads
  EXPECT_EXIT(exitOnRemoteSSHStartFailure(r.error(), agent_log), ::testing::ExitedWithCode(1),
              "^FATAL: remote ssh was enabled \\(--remote-ssh-enabled\\) but listener failed to "
              "start on 127\\.0\\.0\\.1:22022: listen on loopback 127\\.0\\.0\\.1:22022: .*\n$");
  const auto line = nlohmann::json::parse(ReadFile(log_path));
  EXPECT_EQ(line["level"], "error");
  EXPECT_EQ(line["msg"], "remote_ssh_start_failed");
  EXPECT_EQ(line["error"], r.error().message());
  EXPECT_EQ(line["bind"], "127.0.0.1");
  EXPECT_EQ(line["port"], 22022);
  EXPECT_EQ(line["hint"],
            "another process may already be listening on this port, or the agent lacks the "
            "capability to bind loopback");
}

int Connect() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(22022);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Waits until the server closes `fd` (reading past its version line); false after `limit`.
bool ClosedByServer(int fd, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[512];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    if (::read(fd, buf, sizeof buf) <= 0) return true;
  }
  return false;
}

TEST_F(ServerTest, IdleConnectionsAreDroppedAtTheHandshakeLimit) {
  Start(std::chrono::milliseconds(1500));
  int fd = Connect();
  ASSERT_GE(fd, 0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(ClosedByServer(fd, std::chrono::seconds(10)));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1400));
  ::close(fd);
  EXPECT_TRUE(
      testing::WaitFor([&] { return !log_.Find("remote_ssh_handshake_failed").is_null(); }));
}

TEST_F(ServerTest, ThirtyThirdConnectionIsClosedAtOnce) {
  Start(std::chrono::seconds(60));
  std::vector<int> fds;
  for (int i = 0; i < remoteSSHMaxConnections; ++i) {
    fds.push_back(Connect());
    ASSERT_GE(fds.back(), 0);
  }
  // Every slot is taken once each connection has had its version line.
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
  }
  int extra = Connect();
  ASSERT_GE(extra, 0);
  EXPECT_TRUE(ClosedByServer(extra, std::chrono::seconds(5)));
  ::close(extra);
  EXPECT_FALSE(log_.Find("remote_ssh_connection_limit_reached").is_null());
  ::close(fds.back());
  fds.pop_back();
  // The freed slot serves a real login again.
  AllowGatewayKey();
  EXPECT_TRUE(testing::WaitFor([&] { return Ssh("alice", {"-tt"}, "exit 4\n").exit_code == 4; },
                               std::chrono::seconds(20)));
  for (int fd : fds) ::close(fd);
}

TEST_F(ServerTest, DisconnectHangsUpAndKillsTheLogin) {
  WriteFakeLogin(dir_.path(), /*ignore_hup=*/true);
  Start();
  AllowGatewayKey();
  // The client goes away while the shell runs: ssh is killed by its own time limit.
  std::vector<std::string> argv = {"timeout",
                                   "-s",
                                   "KILL",
                                   "3",
                                   "ssh",
                                   "-F",
                                   "/dev/null",
                                   "-i",
                                   user_key_.string(),
                                   "-o",
                                   "IdentitiesOnly=yes",
                                   "-o",
                                   "BatchMode=yes",
                                   "-o",
                                   "UserKnownHostsFile=" + (dir_ / "known_hosts").string(),
                                   "-p",
                                   "22022",
                                   "-tt",
                                   "alice@127.0.0.1"};
  testing::Run(argv, {.stdin_data = "", .timeout = std::chrono::seconds(30)});
  auto gone = std::chrono::steady_clock::now();
  EXPECT_TRUE(testing::WaitFor([&] { return !log_.Find("remote_ssh_session_closed").is_null(); },
                               std::chrono::seconds(20)));
  // Hung up first, killed once the 5 s had passed.
  EXPECT_GE(std::chrono::steady_clock::now() - gone, std::chrono::milliseconds(4500));
  auto closed = log_.Find("remote_ssh_session_closed");
  EXPECT_EQ(closed["exit_status"], 130);
  EXPECT_EQ(closed["error"], "");
  int pid = std::stoi(ReadFile(dir_ / "login-record.pid"));
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(RuntimeSettings, NoRuntimeWithoutAllowedUsers) {
  testing::LogCapture log;
  core::Config cfg;
  cfg.RemoteSSHEnabled = false;
  cfg.RemoteSSHAllowedUsers = {"*"};
  EXPECT_FALSE(remoteSSHRuntime::newRemoteSSHRuntime(cfg, &log));
  cfg.RemoteSSHEnabled = true;
  cfg.RemoteSSHAllowedUsers = {"-x", " "};
  EXPECT_FALSE(remoteSSHRuntime::newRemoteSSHRuntime(cfg, &log));
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"remote_ssh_disabled_no_allowed_users"});
  cfg.RemoteSSHAllowedUsers = {" * "};
  EXPECT_TRUE(remoteSSHRuntime::newRemoteSSHRuntime(cfg, &log));
}

TEST(RuntimeSettings, HostKeyPath) {
  core::Config cfg;
  cfg.StorePath = " /var/lib/x ";
  EXPECT_EQ(remoteSSHHostKeyPath(cfg), "/var/lib/x/remote_ssh_host_ed25519");
  cfg.StorePath = "/var/lib/x/store.json";
  cfg.IdentityPath = "/etc/id/identity.json";
  EXPECT_EQ(remoteSSHHostKeyPath(cfg), "/etc/id/remote_ssh_host_ed25519");
  cfg.StorePath = "";
  cfg.IdentityPath = "";
  const char* old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", "", 1);
  EXPECT_EQ(remoteSSHHostKeyPath(cfg), "/tmp/tavelo/remote_ssh_host_ed25519");
  ::setenv("TMPDIR", "/var/tmp", 1);
  EXPECT_EQ(remoteSSHHostKeyPath(cfg), "/var/tmp/tavelo/remote_ssh_host_ed25519");
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace tavelo::ssh
