// The built agent run as an operator runs it: flags, environment, exit status and both
// output streams. Log lines are read back with jq.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testutil/pg_cluster.h"
#include "testutil/testutil.h"

extern char** environ;

namespace tavelo {
namespace {

using testing::ProgramResult;
using testing::RunOptions;

const std::string kSortedKeys = "error,level,msg,node_id,peer_id,request_id,service,ts";

class AgentCLITest : public ::testing::Test {
 protected:
  ProgramResult RunAgent(std::vector<std::string> args,
                         std::map<std::string, std::string> env = {}) {
    // Off the host's fixed ports (QUIC, mesh DNS, SSH); the TUN name stays the caller's, so
    // its default can be seen.
    std::vector<std::string> argv = {testing::BuiltProgram("src/tavelo-agent").string(),
                                     "--quic-listen=", "--magic-dns-addr=", "--magic-dns-doh-addr=",
                                     "--remote-ssh-enabled=false"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions opts;
    opts.env = std::move(env);
    if (!opts.env.count("HOME")) opts.env["HOME"] = home_.path().string();
    opts.unset_env = {"XDG_CONFIG_HOME", "TAVELO_AGENT_COORDINATOR_URL", "TAVELO_AGENT_MTU",
                      "TAVELO_AGENT_INSECURE_HTTP"};
    return testing::Run(argv, opts);
  }

  // One jq filter over the JSON lines; -r output of every line.
  static std::string Jq(const std::string& lines, const std::string& filter) {
    RunOptions opts;
    opts.stdin_data = lines;
    auto r = testing::Run({"jq", "-r", filter}, opts);
    EXPECT_EQ(r.exit_code, 0) << r.err << "\ninput:\n" << lines;
    return r.out;
  }

  // An identity file with a node token, so start-up needs no coordinator to get past
  // enrollment.
  std::string WriteIdentity() {
    std::string path = (home_ / "identity.json").string();
    testing::WriteFile(path, R"({"id":"node-1","name":"n1","mesh_ip":"100.64.0.1",)"
                             R"("mesh_ipv6":"fd74:6176:656c::1","dns_name":"n1.tavelo.mesh",)"
                             R"("e2e_public_key":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=",)"
                             R"("e2e_private_key":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=",)"
                             R"("token":"node-token"})");
    return path;
  }

  testing::TempDir home_;
};

TEST_F(AgentCLITest, HelpPrintsUsageAloneThenConfigError) {
  for (const char* h : {"-h", "--help"}) {
    auto r = RunAgent({h});
    EXPECT_EQ(r.exit_code, 1) << h;
    EXPECT_EQ(r.err.rfind("Usage of agent:\n  -acme-cache string\n", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\n  -zero-copy\n"), std::string::npos);
    EXPECT_EQ(r.err.find("help requested"), std::string::npos);
    EXPECT_EQ(Jq(r.out, "keys_unsorted | join(\",\")"), kSortedKeys + "\n");
    EXPECT_EQ(Jq(r.out, "[.level, .msg, .error, .service, .node_id] | join(\"|\")"),
              "fatal|config_error|parse flags: flag: help requested|agent|\n");
  }
}

TEST_F(AgentCLITest, BadFlagValuePrintsMessageAndUsage) {
  auto r = RunAgent({"--mtu=abc", "--coordinator-url=https://c.example"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("invalid value \"abc\" for flag -mtu: parse error\nUsage of agent:\n", 0),
            0u)
      << r.err;
  EXPECT_EQ(Jq(r.out, ".msg + \"|\" + .error"),
            "config_error|parse flags: invalid value \"abc\" for flag -mtu: parse error\n");

  auto unknown = RunAgent({"--no-such-flag"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.err.rfind("flag provided but not defined: -no-such-flag\n", 0), 0u);
}

TEST_F(AgentCLITest, BadEnvironmentValueWinsOverTheFlag) {
  auto r = RunAgent({"--mtu=1500", "--coordinator-url=https://c.example"},
                    {{"TAVELO_AGENT_MTU", "letters"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Jq(r.out, ".level + \"|\" + .msg + \"|\" + .error"),
            "fatal|config_error|parse mtu: strconv.Atoi: parsing \"letters\": invalid syntax\n");
}

TEST_F(AgentCLITest, MissingCoordinatorURL) {
  auto r = RunAgent({});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Jq(r.out, ".error"),
            "configuration validation failed:\n  - agent requires coordinator URL (set via "
            "--coordinator-url or TAVELO_AGENT_COORDINATOR_URL)\n");
}

TEST_F(AgentCLITest, CoordinatorURLPasswordNeverLogged) {
  for (const char* url : {"ftp://ops:hunter2@c.example/", "https://ops:hunter2@c example/",
                          "http://ops:hunter2@c.example/"}) {
    auto r = RunAgent({std::string("--coordinator-url=") + url});
    EXPECT_EQ(r.exit_code, 1) << url;
    EXPECT_EQ(Jq(r.out, "select(.level == \"fatal\") | .msg"), "config_error\n") << url;
    EXPECT_EQ(r.out.find("hunter2"), std::string::npos) << r.out;
  }
  auto ftp = RunAgent({"--coordinator-url=ftp://ops:hunter2@c.example/"});
  EXPECT_EQ(Jq(ftp.out, ".error"),
            "configuration validation failed:\n  - invalid coordinator URL format: "
            "ftp://c.example/ (must be http:// or https:// with valid host)\n");
}

TEST_F(AgentCLITest, WithoutServingSettingsStartUpEndsWithTLSRequired) {
  auto r = RunAgent({}, {{"TAVELO_AGENT_COORDINATOR_URL", "https://c.example"},
                         {"TAVELO_AGENT_IDENTITY", WriteIdentity()}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "");
  // The lines of start-up itself, without those of the tasks it has started by then (the
  // heartbeat, the ACL and ingress syncs, the packet paths, the self-update, the relay manager),
  // whose timing is their own (a slow or emulated machine lets them run before the fatal line),
  // and without the warning that another agent on this host (another test) already routes
  // the mesh.
  const std::string startup =
      "select(.msg | test(\"^(acl_|auto_update_|heartbeat_|ingress_|peers_|e2e_|tun_packet_|"
      "dataplane_|relay_|tun_route_conflict)\") | not) | ";
  EXPECT_EQ(
      Jq(r.out, startup + "[.level, .msg, (.mesh_dataplane // .tun_name // .error | tostring)] | "
                          "join(\"|\")"),
      "info|agent_runtime_host_enabled|true\n"
      "warn|tun_name_defaulted|tavelo0\n"
      "info|observability_initialized|\n"
      "info|identity_loaded|\n"
      "info|install_complete_skipped|\n"
      "info|enrolled|\n"
      "info|datagram_ready|\n"
      "info|tun_configured|tavelo0\n"
      "info|tun_opened|tavelo0\n"
      "fatal|tls_required|tls is required\n");
  // Without a session id the notice is skipped and nothing is sent.
  EXPECT_EQ(Jq(r.out,
               "select(.msg == \"install_complete_skipped\") | "
               "[.session_id_empty, .node_id_empty] | tostring"),
            "[true,false]\n");
  // From the identity on, every line carries the node id.
  EXPECT_EQ(Jq(r.out, startup + ".node_id"),
            "\n\n\nnode-1\nnode-1\nnode-1\nnode-1\nnode-1\nnode-1\nnode-1\n");
  // Every line's keys in byte order, the event's own among the base fields.
  EXPECT_EQ(Jq(r.out, startup + "keys_unsorted == (keys_unsorted | sort)"),
            "true\ntrue\ntrue\ntrue\ntrue\ntrue\ntrue\ntrue\ntrue\ntrue\n");
  // The metrics bundle reports how it was made: no metric store without a database URL.
  EXPECT_EQ(Jq(r.out,
               "select(.msg == \"observability_initialized\") | "
               "[.flush_interval, .retention_days, .postgresql] | map(tostring) | join(\"|\")"),
            "10s|365|false\n");
}

TEST_F(AgentCLITest, UnreachableDatabaseEndsStartUpWithoutShowingThePassword) {
  const std::string port = std::to_string(testing::FreeLoopbackPort());
  auto r = RunAgent({"--coordinator-url=https://c.example", "--insecure-http",
                     "--db-url=postgres://u:secret@127.0.0.1:" + port + "/metrics"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(Jq(r.out, "select(.level == \"fatal\") | .msg"), "observability_error\n");
  EXPECT_EQ(r.out.find("secret"), std::string::npos) << r.out;
}

// Starts the agent with stdout into a file; the process id is returned.
pid_t Spawn(const std::vector<std::string>& args, const std::string& out_path,
            const std::string& home) {
  std::vector<std::string> argv = {testing::BuiltProgram("src/tavelo-agent").string()};
  auto isolated = testing::IsolatedAgentFlags(testing::UniqueTunName());
  argv.insert(argv.end(), isolated.begin(), isolated.end());
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> env = {"HOME=" + home, "PATH=/usr/bin:/bin"};
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Whether the process's main thread has SIGTERM blocked (the cancellation is in place).
bool SigTermBlocked(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigBlk:", 0) == 0) {
      unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return (mask >> (SIGTERM - 1)) & 1;
    }
  }
  return false;
}

TEST_F(AgentCLITest, ServingSettingStaysUpUntilSIGTERMThenExitsZero) {
  std::string out = (home_ / "stdout").string();
  pid_t pid = Spawn({"--coordinator-url=http://c.example", "--insecure-http",
                     "--listen=127.0.0.1:0", "--identity=" + WriteIdentity()},
                    out, home_.path().string());
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(testing::WaitFor([&] { return SigTermBlocked(pid); }));
  ASSERT_TRUE(testing::WaitFor(
      [&] { return testing::ReadFile(out).find("http_listening") != std::string::npos; }));
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  kill(pid, SIGTERM);  // a second signal changes nothing
  int status = 0;
  ASSERT_TRUE(testing::WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // A named TUN is not defaulted; nothing fatal was written. The tasks (self-update,
  // heartbeat, ACL sync, ingress sync, relay manager, packet paths) run on their own, and the
  // shutdown watcher beside the server's graceful stop, so their lines are checked apart from the
  // start-up sequence: the one beat (at start) cannot reach c.example.
  EXPECT_EQ(Jq(testing::ReadFile(out),
               "select(.msg | "
               "test(\"^(acl_|auto_update_|heartbeat_|ingress_|peers_|relay_|e2e_|tun_packet_|"
               "dataplane_|tun_route_conflict|shutdown_signal_received|tun_closed)\") | not) | "
               ".msg"),
            "agent_runtime_host_enabled\nobservability_initialized\nidentity_loaded\n"
            "install_complete_skipped\nenrolled\ndatagram_ready\ntun_configured\ntun_opened\n"
            "http_listening\ngraceful_shutdown_complete\n");
  EXPECT_EQ(Jq(testing::ReadFile(out),
               "select(.msg == \"shutdown_signal_received\" or .msg == \"tun_closed\") | .msg"),
            "shutdown_signal_received\ntun_closed\n");
  EXPECT_EQ(Jq(testing::ReadFile(out), "select(.msg | startswith(\"auto_update_\")) | .msg"),
            "auto_update_loop_started\nauto_update_loop_stopped\n");
  EXPECT_EQ(Jq(testing::ReadFile(out), "select(.msg | startswith(\"heartbeat_\")) | .msg"),
            "heartbeat_error\n");
}

TEST_F(AgentCLITest, DatabaseURLStoresMetricsAndFlushesOnceMoreOnSIGTERM) {
  testing::PgCluster cluster;
  const std::string db = cluster.NewDatabase();
  std::string out = (home_ / "stdout").string();
  pid_t pid =
      Spawn({"--coordinator-url=http://c.example", "--insecure-http", "--listen=127.0.0.1:0",
             "--identity=" + WriteIdentity(),
             "--db-url=postgres://postgres:pw-secret@127.0.0.1:" + std::to_string(cluster.port()) +
                 "/" + db},
            out, home_.path().string());
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(testing::WaitFor(
      [&] { return testing::ReadFile(out).find("http_listening") != std::string::npos; }));
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_TRUE(testing::WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string log = testing::ReadFile(out);
  EXPECT_EQ(Jq(log, "select(.msg | test(\"postgres|observability\")) | .msg"),
            "postgres_storage_started\nobservability_initialized\nobservability_stopped\n");
  EXPECT_EQ(log.find("pw-secret"), std::string::npos) << log;
  // The final flush stored the agent's metrics under its service.
  EXPECT_EQ(cluster.Sql(db, "SELECT service, value FROM metrics WHERE name = 'tavelo_agent_info'"),
            "agent|1\n");
}

}  // namespace
}  // namespace tavelo
