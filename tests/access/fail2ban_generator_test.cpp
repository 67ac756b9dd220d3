#include "access/fail2ban_generator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <fstream>

#include "access/host_firewall.h"
#include "access/host_fixtures.h"
#include "access/security_event.h"
#include "base/logger.h"
#include "base/text.h"
#include "testutil/log_capture.h"

namespace tavelo::access {
namespace {

using testfx::Call;
using testfx::NetNs;
using testfx::ScriptedRunner;
namespace fs = std::filesystem;

std::string HeaderOf(std::string_view kind) {
  return "# Tavelo Fail2ban " + std::string(kind) +
         " Configuration\n# Generated automatically - DO NOT EDIT MANUALLY\n\n";
}

TEST(Fail2banGenerator, RendersTheFixedFiles) {
  Fail2banGenerator gen(nullptr, "/unused");
  gen.LoadDefaults();
  const auto jails = gen.GenerateJails();
  const auto filters = gen.GenerateFilters();
  const auto actions = gen.GenerateActions();
  EXPECT_EQ(jails.size(), 13u);
  EXPECT_EQ(filters.size(), 11u);  // the three WAF jails share one filter
  EXPECT_EQ(actions.size(), 1u);

  EXPECT_EQ(jails.at("tavelo-agent-peer"),
            HeaderOf("Jail") +
                "[tavelo-agent-peer]\nenabled = true\nport = all\nfilter = tavelo-agent-peer\n"
                "backend = systemd\njournalmatch = _SYSTEMD_UNIT=tavelo-agent.service + "
                "SYSLOG_IDENTIFIER=tavelo-agent\nmaxretry = 3\nfindtime = 3600\nbantime = 3600\n"
                "action = nftables-tavelo-ban\n");
  // For ever: no backend or journal match, bantime -1, and no timeout on its set elements.
  EXPECT_EQ(jails.at("tavelo-recidive"),
            HeaderOf("Jail") +
                "[tavelo-recidive]\nenabled = true\nport = all\nfilter = tavelo-recidive\n"
                "logpath = /var/log/fail2ban.log\nmaxretry = 4\nfindtime = 2592000\n"
                "bantime = -1\naction = nftables-tavelo-ban[nft_timeout=\"\"]\n");
  EXPECT_NE(jails.at("tavelo-ingress-waf")
                .find("\nignoreip = 127.0.0.1/8 ::1 10.0.0.0/8 172.16.0.0/12 192.168.0.0/16 "
                      "100.64.0.0/10 169.254.0.0/16 fc00::/7 fe80::/10\n"),
            std::string::npos);
  EXPECT_EQ(filters.at("tavelo-agent-peer"),
            HeaderOf("Filter") +
                "[Definition]\n"
                "failregex = security_event event=peer_unauthorized ip=<HOST>.*component=agent\n"
                "            security_event event=peer_blocked ip=<HOST>.*component=agent\n"
                "ignoreregex =\n");
  EXPECT_EQ(filters.at("tavelo-recidive"), HeaderOf("Filter") +
                                               "[Definition]\nfailregex = \\[.*\\] Ban <HOST>\n"
                                               "ignoreregex =\n");
  EXPECT_EQ(actions.at("nftables-tavelo-ban"),
            HeaderOf("Action") +
                "[Definition]\nactionstart = \nactionstop = \nactioncheck = \n"
                "actionban = nft add element inet tavelo <set> { <ip> <nft_timeout> } "
                "2>/dev/null || true\n"
                "actionunban = nft delete element inet tavelo <set> { <ip> } 2>/dev/null || "
                "true\n\n[Init]\nset = f2b_bans\nnft_timeout = timeout <bantime>s\n\n"
                "[Init?family=inet6]\nset = f2b_bans6\n");
}

TEST(Fail2banGenerator, EdgeRows) {
  Fail2banGenerator gen(nullptr, "/unused");
  gen.jails = {{"zero", true, "all", "f", "", "", "", 1, 2, 0, "a", ""}};
  gen.filters = {{"empty", {}, {}}};
  EXPECT_EQ(gen.GenerateJails().at("zero"),
            HeaderOf("Jail") +
                "[zero]\nenabled = true\nport = all\nfilter = f\nmaxretry = 1\n"
                "findtime = 2\nbantime = -1\naction = a[nft_timeout=\"\"]\n");
  EXPECT_EQ(gen.GenerateFilters().at("empty"),
            HeaderOf("Filter") + "[Definition]\nfailregex =\nignoreregex =\n");
  EXPECT_EQ(fail2banOption("  ", {"x"}), "");
}

// A copy of the host's fail2ban folder whose server socket is the test's own.
struct Fail2banDir {
  tavelo::testing::TempDir tmp;
  fs::path dir = tmp / "fail2ban";
  Fail2banDir() {
    fs::copy("/etc/fail2ban", dir, fs::copy_options::recursive);
    // Debian's own jail (sshd) reads a log this machine may not have.
    for (const auto& e : fs::directory_iterator(dir / "jail.d")) fs::remove(e.path());
    tavelo::testing::WriteFile(dir / "fail2ban.local",
                               "[Definition]\nsocket = " + (tmp / "f2b.sock").string() +
                                   "\npidfile = " + (tmp / "f2b.pid").string() + "\nlogtarget = " +
                                   (tmp / "f2b.log").string() + "\ndbfile = :memory:\n");
  }
};

// Real fail2ban-client: the deployed files parse (-d), and with no server running the
// reload falls back to one restart of the service (answered here, never the host's).
TEST(Fail2banGenerator, DeployValidatesThenRestartsAStoppedService) {
  Fail2banDir f2b;
  base::realCommandRunner real(std::chrono::seconds(60));
  ScriptedRunner runner(&real);
  runner.On("systemctl", [](const Call&) { return testfx::Ok(); });
  tavelo::testing::LogCapture log;
  Fail2banGenerator gen(&log, f2b.dir, &runner);
  gen.LoadDefaults();
  ASSERT_TRUE(gen.Deploy({})) << log.Lines().back().dump();
  EXPECT_EQ(log.Count("fail2ban_jail_written"), 13u);
  EXPECT_EQ(log.Count("fail2ban_deploy_complete"), 1u);
  EXPECT_TRUE(fs::exists(f2b.dir / "jail.d" / "tavelo-recidive.conf"));
  EXPECT_EQ(fs::status(f2b.dir / "filter.d" / "tavelo-waf.conf").permissions() & fs::perms::all,
            fs::perms(0644));
  const auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-c", f2b.dir.string(), "-d"}));
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"-c", f2b.dir.string(), "reload"}));
  EXPECT_EQ(calls[2].program, "systemctl");
  EXPECT_EQ(calls[2].args, (std::vector<std::string>{"restart", "fail2ban"}));

  // The dump itself, to see every agent jail was understood.
  auto dump = tavelo::testing::Run({"fail2ban-client", "-c", f2b.dir.string(), "-d"});
  ASSERT_EQ(dump.exit_code, 0) << dump.err;
  EXPECT_NE(dump.out.find("['set', 'tavelo-agent-peer', 'addjournalmatch', "
                          "'_SYSTEMD_UNIT=tavelo-agent.service', '+', "
                          "'SYSLOG_IDENTIFIER=tavelo-agent']"),
            std::string::npos);
  EXPECT_NE(dump.out.find("['nft_timeout', '']"), std::string::npos);
}

TEST(Fail2banGenerator, ReloadOutcomes) {
  struct Case {
    std::string reload_err;  // empty: reload succeeds
    bool restart_ok;
    size_t restarts;
    std::string want_error;  // empty: success
  } cases[] = {
      {"", true, 0, ""},
      {"Could not find server", true, 1, ""},
      {"ERROR  Failed to access socket path: /run/fail2ban/fail2ban.sock. Is fail2ban running?",
       true, 1, ""},
      {"fail2ban not running", false, 1,
       "failed to reload fail2ban: failed to start fail2ban: exit status 1 (reload error: "
       "fail2ban not running)"},
      {"ERROR  NOK: ('tavelo-relay-flood',)", true, 0,
       "failed to reload fail2ban: ERROR  NOK: ('tavelo-relay-flood',): exit status 255"},
  };
  for (const auto& c : cases) {
    tavelo::testing::TempDir dir;
    ScriptedRunner runner;
    runner.On("fail2ban-client", [&](const Call& call) {
      if (call.args.back() == "-d" || c.reload_err.empty()) return testfx::Ok();
      return testfx::Failed(c.reload_err + "\n", "exit status 255");
    });
    runner.On("systemctl", [&](const Call&) {
      return c.restart_ok ? testfx::Ok() : testfx::Failed("", "exit status 1");
    });
    Fail2banGenerator gen(nullptr, dir.path(), &runner);
    gen.LoadDefaults();
    auto r = gen.Deploy({});
    EXPECT_EQ(runner.Count("systemctl"), c.restarts) << c.reload_err;
    if (c.want_error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want_error);
    }
  }
}

TEST(Fail2banGenerator, DeployFailures) {
  tavelo::testing::TempDir dir;
  // fail2ban-client missing: validation fails, nothing is reloaded.
  ScriptedRunner runner;
  runner.On("fail2ban-client", [](const Call&) {
    return testfx::Failed("", "exec: \"fail2ban-client\": executable file not found in $PATH");
  });
  Fail2banGenerator gen(nullptr, dir.path(), &runner);
  gen.LoadDefaults();
  auto r = gen.Deploy({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "failed to reload fail2ban: fail2ban configuration validation failed: : exec: "
            "\"fail2ban-client\": executable file not found in $PATH");
  EXPECT_EQ(runner.calls().size(), 1u);

  // A folder that cannot be made.
  tavelo::testing::WriteFile(dir / "file", "x");
  Fail2banGenerator blocked(nullptr, dir / "file", &runner);
  blocked.LoadDefaults();
  auto b = blocked.Deploy({});
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().message().starts_with("failed to create directory " +
                                              (dir / "file" / "jail.d").string() + ": "))
      << b.error().message();
}

// Log lines as the journal would show them in a syslog file: the prefix, then the agent's
// JSON line written by its real logger.
class AgentLogFile {
 public:
  explicit AgentLogFile(fs::path path) : path_(std::move(path)) {
    fd_ = ::open(path_.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    log_ = std::make_unique<base::Logger>("agent", pipe_[1]);
  }
  ~AgentLogFile() { ::close(fd_); }
  base::Logger& logger() { return *log_; }
  // Writes what the logger printed since the last call, each line syslog-prefixed.
  void Flush() {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(pipe_[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    char stamp[64];
    const std::time_t now = std::time(nullptr);
    std::strftime(stamp, sizeof stamp, "%b %d %H:%M:%S", std::localtime(&now));
    std::string text;
    for (std::string_view line : base::Split(out, '\n')) {
      if (!line.empty())
        text += std::string(stamp) + " host tavelo-agent[4242]: " + std::string(line) + "\n";
    }
    ASSERT_EQ(::write(fd_, text.data(), text.size()), ssize_t(text.size()));
  }

 private:
  struct Pipe {
    int fds[2];
    Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0); }
    ~Pipe() {
      ::close(fds[0]);
      ::close(fds[1]);
    }
    int operator[](int i) const { return fds[i]; }
  } pipe_;
  fs::path path_;
  int fd_ = -1;
  std::unique_ptr<base::Logger> log_;
};

std::vector<std::string> MatchedIPs(const fs::path& log, const fs::path& filter) {
  auto r = tavelo::testing::Run({"fail2ban-regex", "-o", "ip", log.string(), filter.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> ips;
  for (std::string_view l : base::Split(r.out, '\n'))
    if (!l.empty()) ips.emplace_back(l);
  return ips;
}

TEST(Fail2banFilters, MatchTheLoggersLinesAndNoForgedOnes) {
  tavelo::testing::TempDir dir;
  Fail2banGenerator gen(nullptr, dir.path());
  gen.LoadDefaults();
  for (const auto& [name, text] : gen.GenerateFilters())
    tavelo::testing::WriteFile(dir / (name + ".conf"), text);

  AgentLogFile events(dir / "events.log");
  LogSecurityEvent(events.logger(), "peer_unauthorized", "198.51.100.4", "agent",
                   {{"reason", "acl_denied"}});
  LogSecurityEvent(events.logger(), "peer_blocked", "198.51.100.5:4242", "agent",
                   {{"peer_id", "n2"}, {"error", "dial failed"}});
  LogSecurityEvent(events.logger(), "peer_unauthorized", "[2001:db8::5]:4242", "agent",
                   {{"reason", "bridge_unauthorized"}, {"service_id_hash", "ab"}});
  LogSecurityEvent(events.logger(), "connection_flood", "203.0.113.9:443", "agent",
                   {{"connections", "31"}, {"window_sec", "10"}});
  events.Flush();
  EXPECT_EQ(MatchedIPs(dir / "events.log", dir / "tavelo-agent-peer.conf"),
            (std::vector<std::string>{"198.51.100.4", "198.51.100.5", "2001:db8::5"}));
  EXPECT_EQ(MatchedIPs(dir / "events.log", dir / "tavelo-agent-quic.conf"),
            (std::vector<std::string>{"203.0.113.9"}));

  // A peer's text inside an event that bans nobody: once as the agent writes it, once as it
  // would read without the field rule, which the filter would take for a ban.
  const std::string forged = "x security_event event=peer_unauthorized ip=6.6.6.6 component=agent";
  AgentLogFile trust(dir / "trust.log");
  LogSecurityEvent(trust.logger(), "trust_health", "192.0.2.1:4242", "agent",
                   {{"peer_id", "n3"}, {"error", forged}});
  trust.Flush();
  EXPECT_TRUE(MatchedIPs(dir / "trust.log", dir / "tavelo-agent-peer.conf").empty());
  AgentLogFile raw(dir / "raw.log");
  raw.logger().Warn("security_event event=trust_health ip=192.0.2.1:4242 error=" + forged +
                    " component=agent");
  raw.Flush();
  EXPECT_EQ(MatchedIPs(dir / "raw.log", dir / "tavelo-agent-peer.conf"),
            (std::vector<std::string>{"6.6.6.6"}));
}

// fail2ban's own server, in a namespace holding the agent's base table, reading agent lines
// and banning an IPv4 and an IPv6 offender into the two sets.
TEST(Fail2banServer, BansIntoTheAgentSets) {
  NetNs ns;
  testfx::NsRunner nft(ns.name());
  ASSERT_TRUE(NftablesExecutor(nullptr, nft).ApplyRuleset({}, BuildBaseTable("tavelo", "inet")));

  Fail2banDir f2b;
  Fail2banGenerator gen(nullptr, f2b.dir);
  gen.LoadDefaults();
  for (const auto& [name, text] : gen.GenerateFilters())
    tavelo::testing::WriteFile(f2b.dir / "filter.d" / (name + ".conf"), text);
  for (const auto& [name, text] : gen.GenerateActions())
    tavelo::testing::WriteFile(f2b.dir / "action.d" / (name + ".conf"), text);
  // The agent's jail as generated, reading a file instead of the journal (no journald here).
  const fs::path events = f2b.tmp / "agent.log";
  tavelo::testing::WriteFile(events, "");
  std::string jail = gen.GenerateJails().at("tavelo-agent-peer");
  jail.replace(jail.find("backend = systemd"), std::string("backend = systemd").size(),
               "backend = polling\nlogpath = " + events.string());
  jail.erase(jail.find("journalmatch"), jail.find("maxretry") - jail.find("journalmatch"));
  tavelo::testing::WriteFile(f2b.dir / "jail.d" / "tavelo-agent-peer.conf", jail);

  tavelo::testing::BackgroundProcess server(
      {"ip", "netns", "exec", ns.name(), "fail2ban-server", "-f", "-x", "-c", f2b.dir.string()},
      f2b.tmp / "server.out");
  ASSERT_TRUE(tavelo::testing::WaitFor(
      [&] {
        auto r = tavelo::testing::Run(
            {"fail2ban-client", "-c", f2b.dir.string(), "status", "tavelo-agent-peer"});
        return r.exit_code == 0;
      },
      std::chrono::seconds(30)))
      << server.Output() << tavelo::testing::ReadFile(f2b.tmp / "f2b.log");

  AgentLogFile log(events);
  for (int i = 0; i < 3; ++i) {
    LogSecurityEvent(log.logger(), "peer_unauthorized", "198.51.100.7", "agent",
                     {{"reason", "acl_denied"}});
    LogSecurityEvent(log.logger(), "peer_blocked", "[2001:db8::7]:4242", "agent",
                     {{"peer_id", "n9"}, {"error", "refused"}});
  }
  log.Flush();
  const auto in_set = [&](const std::string& set, const std::string& ip) {
    auto r = ns.Exec({"nft", "list", "set", "inet", "tavelo", set});
    return r.out.find(ip) != std::string::npos;
  };
  EXPECT_TRUE(tavelo::testing::WaitFor([&] { return in_set("f2b_bans", "198.51.100.7"); },
                                       std::chrono::seconds(30)))
      << tavelo::testing::ReadFile(f2b.tmp / "f2b.log");
  EXPECT_TRUE(tavelo::testing::WaitFor([&] { return in_set("f2b_bans6", "2001:db8::7"); },
                                       std::chrono::seconds(30)))
      << tavelo::testing::ReadFile(f2b.tmp / "f2b.log");
  EXPECT_FALSE(in_set("f2b_bans", "2001:db8::7"));
  tavelo::testing::Run({"fail2ban-client", "-c", f2b.dir.string(), "stop"});
}

}  // namespace
}  // namespace tavelo::access
