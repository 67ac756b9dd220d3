/*
 * Checks how host start-up generates the base nftables table, validates and installs it, and tells
 * a host that cannot run nft from a real error. kBaseTable ties the tests together: the generator
 * must produce it byte for byte, nft must accept it, and the bootstrap must pass it on standard
 * input. Scripted runners answer for nft where calls and errors matter, while a network namespace
 * and the real program show what the kernel ends up with. Fail2ban comes in through a factory, so
 * each test decides whether it takes part.
 */
#include "access/host_firewall.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "access/host_fixtures.h"
#include "testutil/log_capture.h"

namespace tavelo::access {
namespace {

using namespace std::chrono_literals;
using testfx::Call;
using testfx::NetNs;
using testfx::NsRunner;
using testfx::ScriptedRunner;

// The empty declaration before the delete lets the same text work on a first start, because
// deleting a table that does not exist is an error. nft applies a file as one transaction, so the
// old table gives way to the new one in a single step. Priority -50 makes f2b_check run before
// policy_input at 0.
const std::string kBaseTable =
    "# Tavelo Firewall Configuration\n"
    "# WARNING: f2b_bans and f2b_bans6 are managed by Fail2ban - DO NOT MODIFY\n"
    "\n"
    "table inet tavelo {}\n"
    "delete table inet tavelo\n"
    "\n"
    "table inet tavelo {\n"
    "\tset f2b_bans {\n"
    "\t\ttype ipv4_addr\n"
    "\t\tflags timeout\n"
    "\t\ttimeout 24h\n"
    "\t\tsize 1000000\n"
    "\t}\n"
    "\n"
    "\tset f2b_bans6 {\n"
    "\t\ttype ipv6_addr\n"
    "\t\tflags timeout\n"
    "\t\ttimeout 24h\n"
    "\t\tsize 1000000\n"
    "\t}\n"
    "\n"
    "\tchain f2b_check {\n"
    "\t\ttype filter hook input priority -50; policy accept;\n"
    "\t\tip saddr @f2b_bans tcp dport 80 drop\n"
    "\t\tip saddr @f2b_bans tcp dport 443 drop\n"
    "\t\tip6 saddr @f2b_bans6 tcp dport 80 drop\n"
    "\t\tip6 saddr @f2b_bans6 tcp dport 443 drop\n"
    "\t}\n"
    "\n"
    "\tchain policy_input {\n"
    "\t\ttype filter hook input priority 0; policy accept;\n"
    "\t\ticmpv6 type { nd-neighbor-solicit, nd-neighbor-advert, nd-router-advert, "
    "nd-redirect } accept\n"
    "\t}\n"
    "\n"
    "\tchain policy_output {\n"
    "\t\ttype filter hook output priority 0; policy accept;\n"
    "\t}\n"
    "\n"
    "}\n";

// Fail2ban is left out unless a test asks for it: a deploy would write to /etc/fail2ban.
Fail2banFactory NoFail2ban() {
  return [](base::StructuredLogger*) { return std::unique_ptr<Fail2banGenerator>(); };
}

TEST(HostFirewall, BaseTableTextIsExactAndNftAcceptsIt) {
  EXPECT_EQ(generateNftablesConfig(BuildBaseTable("tavelo", "inet")), kBaseTable);
  NetNs ns;
  tavelo::testing::RunOptions opts;
  opts.stdin_data = kBaseTable;
  // -c checks the rules without applying them, and "-f -" reads them from standard input.
  auto r = ns.Exec({"nft", "-c", "-f", "-"}, opts);
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST(HostFirewall, FormatDurationAndSetsWithoutTimeout) {
  // The largest unit that fits at least once is used and the rest is cut off, not rounded: 90min
  // gives 1h, and 59900ms gives 59s.
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {24h, "24h"}, {90min, "1h"}, {90s, "1m"}, {59900ms, "59s"}, {0s, "0s"}};
  for (const auto& [d, want] : cases) EXPECT_EQ(formatDuration(d), want);
  NftablesConfig cfg;
  cfg.TableName = "t";
  cfg.Family = "inet";
  // Set a has no flags, a zero timeout and size 0, so only its type is printed. Set b shows that a
  // negative timeout is left out too, while its flags and size stay.
  cfg.Sets = {{"a", "ipv4_addr", {}, 0s, 0}, {"b", "ipv4_addr", {"timeout"}, -5s, 10}};
  EXPECT_EQ(generateNftablesConfig(cfg),
            "\ntable inet t {}\ndelete table inet t\n\ntable inet t {\n\tset a {\n\t\ttype "
            "ipv4_addr\n\t}\n\n\tset b {\n\t\ttype ipv4_addr\n\t\tflags timeout\n\t\tsize "
            "10\n\t}\n\n}\n");
}

TEST(HostFirewall, OnlyNftablesModeDoesAnything) {
  // Any other mode succeeds without running a program. "nftable" shows that the whole word must
  // match.
  for (const char* mode : {"off", "", "iptables", "nftable"}) {
    ScriptedRunner runner;
    EXPECT_TRUE(BootstrapHostProtection({}, nullptr, mode, &runner, NoFail2ban())) << mode;
    EXPECT_TRUE(runner.calls().empty()) << mode;
  }
  ScriptedRunner runner;
  runner.On("nft", [](const Call&) { return testfx::Ok(); });
  ASSERT_TRUE(BootstrapHostProtection({}, nullptr, " NFTables ", &runner, NoFail2ban()));
  const auto calls = runner.calls();
  // The dry run comes first and the same command without -c then applies the table; case and outer
  // spaces in the mode do not matter.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-c", "-f", "-"}));
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"-f", "-"}));
  EXPECT_EQ(calls[1].input, kBaseTable);
}

// Which failures mean "no nftables here" (start-up degrades) and which end start-up.
TEST(HostFirewall, FailuresAreClassified) {
  struct Case {
    std::string err;
    std::string status;
    bool unavailable;
  } cases[] = {
      {"", "exec: \"nft\": executable file not found in $PATH", true},
      {"netlink: Error: cache initialization failed: Operation not permitted\n", "exit status 1",
       true},
      {"Error: Could not process rule: Permission denied\n", "exit status 1", true},
      {"Error: syntax error, unexpected destroy\n", "exit status 1", false},
  };
  for (const auto& c : cases) {
    ScriptedRunner runner;
    // A missing program or a refused permission is a property of the host, while a syntax error
    // means the generated text is wrong, so only the last case is not "unavailable".
    runner.On("nft", [&](const Call&) { return testfx::Failed(c.err, c.status); });
    tavelo::testing::LogCapture log;
    auto r = BootstrapHostProtection({}, &log, "nftables", &runner, NoFail2ban());
    ASSERT_FALSE(r);
    EXPECT_EQ(IsHostProtectionUnavailable(r.error()), c.unavailable) << r.error().message();
    EXPECT_NE(r.error().message().find("failed to initialize base table: dry-run validation "
                                       "failed: "),
              std::string::npos)
        << r.error().message();
    EXPECT_EQ(r.error().message().starts_with("host firewall protection unavailable: "),
              c.unavailable);
    EXPECT_EQ(runner.calls().size(), 1u);  // nothing applied after a failed dry run
    EXPECT_EQ(log.Count("nftables_dry_run_failed"), 1u);
  }
}

// The real programs on a host where nft cannot work: missing from PATH, or without
// CAP_NET_ADMIN.
TEST(HostFirewall, DegradesWhereNftCannotWork) {
  const char* old = std::getenv("PATH");
  // Copied before setenv, which may invalidate the pointer from getenv.
  const std::string saved = old ? old : "";
  ::setenv("PATH", "/nonexistent", 1);
  auto missing = BootstrapHostProtection({}, nullptr, "nftables", nullptr, NoFail2ban());
  ::setenv("PATH", saved.c_str(), 1);
  // PATH is restored before this point because a failed ASSERT returns at once and would leave
  // later tests without it.
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsHostProtectionUnavailable(missing.error())) << missing.error().message();

  struct NoNetAdmin : base::CommandRunner {
    base::realCommandRunner real{30s};
    base::CommandResult Run(std::stop_token stop, std::string_view program,
                            std::optional<std::string_view> input,
                            std::span<const std::string> args) override {
      // capsh drops the capability and hands what follows "--" to a shell. The program becomes $0
      // and its arguments "$@", so "nft -c -f -" runs as exec "nft" "-c" "-f" "-" with no argument
      // split or expanded.
      std::vector<std::string> all{"--drop=cap_net_admin", "--", "-c", "exec \"$0\" \"$@\"",
                                   std::string(program)};
      all.insert(all.end(), args.begin(), args.end());
      return real.Run(stop, "capsh", input, all);
    }
  } no_net_admin;
  auto denied = BootstrapHostProtection({}, nullptr, "nftables", &no_net_admin, NoFail2ban());
  ASSERT_FALSE(denied);
  EXPECT_TRUE(IsHostProtectionUnavailable(denied.error())) << denied.error().message();
}

// In a namespace of its own: the base table as nft reports it, installed twice (the second
// start replaces it), with a fail2ban deploy that fails only degrading.
TEST(HostFirewall, InstallsTheBaseTableInANamespace) {
  NetNs ns;
  NsRunner nft(ns.name());
  // Keeps the files of the fail2ban deploy out of /etc/fail2ban.
  tavelo::testing::TempDir dir;
  ScriptedRunner f2b_runner;  // fail2ban-client is not there: exit status 1
  for (int round = 0; round < 2; ++round) {
    tavelo::testing::LogCapture log;
    auto r = BootstrapHostProtection({}, &log, "nftables", &nft, [&](base::StructuredLogger* l) {
      return std::make_unique<Fail2banGenerator>(l, dir.path(), &f2b_runner);
    });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(log.Count("fail2ban_deploy_degraded"), 1u);
    EXPECT_EQ(log.Count("firewall_initialize_complete"), 1u);
    EXPECT_EQ(log.Find("firewall_manager_initialized")["command_timeout"], "10s");
  }
  auto listed = ns.Exec({"nft", "-j", "list", "table", "inet", "tavelo"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  const auto j = nlohmann::json::parse(listed.out);
  std::map<std::string, nlohmann::json> sets, chains;
  int rules = 0;
  // nft lists tables, sets, chains and rules in one flat array, each item under a key that names
  // its kind.
  for (const auto& item : j["nftables"]) {
    if (item.contains("set")) sets[item["set"]["name"]] = item["set"];
    if (item.contains("chain")) chains[item["chain"]["name"]] = item["chain"];
    if (item.contains("rule")) ++rules;
  }
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets["f2b_bans"]["type"], "ipv4_addr");
  EXPECT_EQ(sets["f2b_bans6"]["type"], "ipv6_addr");
  // nft reports the timeout in seconds: 24h is 24 * 3600 = 86400.
  EXPECT_EQ(sets["f2b_bans6"]["timeout"], 86400);
  EXPECT_EQ(sets["f2b_bans"]["size"], 1000000);
  ASSERT_EQ(chains.size(), 3u);
  EXPECT_EQ(chains["f2b_check"]["prio"], -50);
  EXPECT_EQ(chains["f2b_check"]["hook"], "input");
  EXPECT_EQ(chains["policy_output"]["hook"], "output");
  // Four drops in f2b_check and one ICMPv6 accept in policy_input. The maps above would hide
  // duplicates by name, but rules added twice would count 10 here.
  EXPECT_EQ(rules, 5);  // not doubled by the second start
}

}  // namespace
}  // namespace tavelo::access
