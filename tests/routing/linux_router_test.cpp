/*
 * Drives the Linux router against a real kernel in a network namespace and compares the routes,
 * rules, nft tables and forwarding switch it leaves with what was asked for. RecordingRunner sits
 * between the router and the programs it starts, so a test can count commands, make one fail or
 * hold one back. The fixture gives each of its tests a fresh namespace and runner. Within a test
 * the order of applies matters, because each one starts from what the last one left. The LAN exit
 * tests only record an assignment and need no namespace.
 */
#include "routing/linux_router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "base/process.h"
#include "routing/router_netns.h"

namespace tavelo::routing {
namespace {

using namespace std::chrono_literals;
using testing::RouterNet;
using testing::RunIn;

// Records every program the router starts and runs it for real (in the caller's namespace),
// unless the test scripts a failure for commands that contain `fail_on`.
class RecordingRunner : public base::CommandRunner {
 public:
  struct Call {
    std::string program;
    std::vector<std::string> args;
    std::string input;
    // Joined with spaces and without quoting, so it serves for searching and not for running
    // again.
    std::string Line() const {
      std::string s = program;
      for (const auto& a : args) s += " " + a;
      return s;
    }
  };
  base::CommandResult Run(std::stop_token stop, std::string_view program,
                          std::optional<std::string_view> input,
                          std::span<const std::string> args) override {
    // A missing input is recorded as an empty one; the real runner below still gets the original.
    Call c{std::string(program), {args.begin(), args.end()}, std::string(input.value_or(""))};
    {
      // The lock covers the record and the scripted failure, and is gone before the gate and the
      // real command. Held longer, it would block Calls for as long as a command runs.
      std::lock_guard lock(mu_);
      calls_.push_back(c);
      // The input is searched along with the command line because nft gets its script there. The
      // test for an empty fail_on is needed since an empty string is found in everything. A
      // scripted failure is still counted, but neither the gate nor the program runs.
      if (!fail_on.empty() && (c.Line() + "\n" + c.input).find(fail_on) != std::string::npos) {
        return {"", "Error: scripted failure", fail("exit status 1")};
      }
    }
    if (gate) gate(c);
    return real_.Run(stop, program, input, args);
  }
  std::vector<Call> Calls() const {
    // Returns a copy, so a caller can walk the list while the router adds to it.
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t Count() const { return Calls().size(); }
  std::string fail_on;                    // set before use
  std::function<void(const Call&)> gate;  // runs before each real command

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  base::realCommandRunner real_{std::chrono::seconds(20)};
};

class LinuxRouterTest : public ::testing::Test {
 protected:
  // The router's operations run inside the client namespace.
  template <typename F>
  auto In(F fn) {
    // The optional carries the result out of the lambda without needing a default value first. It
    // cannot hold void, so fn has to return something.
    std::optional<decltype(fn())> out;
    RunIn(net_.client(), [&] { out.emplace(fn()); });
    return std::move(*out);
  }
  // /proc/net follows the process's first thread; the router's thread is in the namespace.
  static constexpr const char* kThreadRoutes = "/proc/thread-self/net/route";
  // Each call gives a new router with no memory of an earlier one, but all share runner_, so
  // command counts run on across them.
  linuxRouter MakeRouter() {
    return linuxRouter(net_.tun(), "100.64.0.5", runner_, {.proc_net_route = kThreadRoutes});
  }
  std::string ForwardWithoutNewline() const {
    std::string f = net_.Forwarding();
    while (!f.empty() && f.back() == '\n') f.pop_back();
    return f;
  }

  RouterNet net_;
  std::shared_ptr<RecordingRunner> runner_ = std::make_shared<RecordingRunner>();
  // Each entry is treated differently. The last is no address: its semicolon would end one nft
  // statement and begin another if the text were passed on.
  const std::vector<std::string> excludes_ = {
      "198.51.100.7",       // an internet endpoint: kept on the uplink by a host route
      "192.0.2.1",          // on the uplink's subnet: reached directly, no host route
      "2001:db8:1::1",      // IPv6 endpoint: let through the shield
      "fd74:6176:656c::9",  // mesh IPv6: covered by the mesh /48 rule
      "not-an-address; add table ip rtx #"};
};

TEST_F(LinuxRouterTest, StatusStartsEmptyAndCloseOfAnUnusedRouterSucceeds) {
  auto r = MakeRouter();
  const auto s = r.Status();
  EXPECT_FALSE(s.IsExitNodeEnabled);
  EXPECT_EQ(s.ExitNodeState, "");
  EXPECT_FALSE(s.IsInternetRedirected);
  EXPECT_EQ(s.GatewayIP, "");
  EXPECT_FALSE(s.IsRouterLANExitEnabled);
  EXPECT_EQ(s.RouterLANExitState, "");
  const auto tables = net_.Tables();
  EXPECT_TRUE(In([&] { return r.Close(); }));
  EXPECT_EQ(net_.Tables(), tables);
  // This call is made outside the client namespace, so it depends on a closed router refusing
  // before it touches the host.
  EXPECT_EQ(r.ApplyConfig({}, true, true, "", {}).error().message(), "router closed");
}

TEST_F(LinuxRouterTest, ExitNodeForwardsMasqueradesAndClampsThenRestores) {
  // The restore check at the end compares with "0", so the test has to start there.
  ASSERT_EQ(ForwardWithoutNewline(), "0");
  auto r = MakeRouter();
  ASSERT_TRUE(In([&] { return r.ApplyConfig({}, true, true, "", {}); }));
  EXPECT_EQ(ForwardWithoutNewline(), "1");
  auto nat = net_.NftRules("tavelo_nat");
  // One rule has to hold all three parts: masquerade, the uplink as the way out and the mesh range
  // as the source.
  ASSERT_EQ(nat.size(), 1u);
  EXPECT_NE(nat[0].find("\"masquerade\""), std::string::npos) << nat[0];
  EXPECT_NE(nat[0].find("\"" + net_.uplink() + "\""), std::string::npos) << nat[0];
  EXPECT_NE(nat[0].find("100.64.0.0"), std::string::npos) << nat[0];
  auto filter = net_.NftRules("tavelo_filter");
  ASSERT_EQ(filter.size(), 2u);
  // Both rules must name the TUN, so that traffic which does not use it is left as it is.
  for (const auto& rule : filter) {
    EXPECT_NE(rule.find("\"" + net_.tun() + "\""), std::string::npos) << rule;
    EXPECT_NE(rule.find("1300"), std::string::npos) << rule;
  }
  auto s = r.Status();
  EXPECT_TRUE(s.IsExitNodeEnabled);
  EXPECT_EQ(s.ExitNodeState, "ready");

  // Unchanged: nothing runs.
  const size_t calls = runner_->Count();
  ASSERT_TRUE(In([&] { return r.ApplyConfig({}, true, true, "", {}); }));
  EXPECT_EQ(runner_->Count(), calls);

  // Masquerade off rebuilds both tables; tavelo_nat exists only with masquerade.
  ASSERT_TRUE(In([&] { return r.ApplyConfig({}, true, false, "", {}); }));
  // An existing table without rules would pass this line too; the next one shows that the table
  // itself is gone.
  EXPECT_TRUE(net_.NftRules("tavelo_nat").empty());
  EXPECT_EQ(net_.Tables().find("tavelo_nat"), std::string::npos);
  EXPECT_EQ(net_.NftRules("tavelo_filter").size(), 2u);

  ASSERT_TRUE(In([&] { return r.ApplyConfig({}, false, false, "", {}); }));
  // With the last role withdrawn, the switch returns to the value found before the first enable.
  EXPECT_EQ(ForwardWithoutNewline(), "0");
  EXPECT_EQ(net_.Tables().find("tavelo_"), std::string::npos) << net_.Tables();
  EXPECT_EQ(r.Status().ExitNodeState, "disabled");
  // Every nft change went in as one script on standard input.
  for (const auto& c : runner_->Calls()) {
    // nft applies a script read with -f as one transaction, so a set of tables changes as a whole
    // or not at all.
    if (c.program == "nft") EXPECT_EQ(c.args, (std::vector<std::string>{"-f", "-"}));
  }
}

TEST_F(LinuxRouterTest, FailedExitEnableLeavesForwardingAndTablesAsTheyWere) {
  auto r = MakeRouter();
  const auto tables = net_.Tables();
  // The brace and newline tie the match to a script that defines the table; a line that merely
  // deletes it does not fail.
  runner_->fail_on = "table ip tavelo_filter {\n";
  auto res = In([&] { return r.ApplyConfig({}, true, true, "", {}); });
  ASSERT_FALSE(res);
  EXPECT_TRUE(
      res.error().message().starts_with("enable exit node: nft -f -: exit status 1: "
                                        "Error: scripted failure"))
      << res.error().message();
  EXPECT_EQ(ForwardWithoutNewline(), "0");
  EXPECT_EQ(net_.Tables(), tables);
  // The host is unchanged but the attempt shows in the status.
  EXPECT_EQ(r.Status().ExitNodeState, "error");
  EXPECT_FALSE(r.Status().IsExitNodeEnabled);

  // No primary route: refused before anything changes.
  runner_->fail_on.clear();
  // Without a default route the router has no uplink to masquerade on.
  net_.Ip({"route", "del", "default"});
  const size_t calls = runner_->Count();
  res = In([&] { return r.ApplyConfig({}, true, true, "", {}); });
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "enable exit node: primary physical interface not found");
  // The uplink is looked up without the runner, so the refusal leaves the count as it was.
  EXPECT_EQ(runner_->Count(), calls);
  EXPECT_EQ(ForwardWithoutNewline(), "0");
}

TEST_F(LinuxRouterTest, RedirectionSendsInternetTrafficIntoTheTunAndKeepsTheControlPath) {
  auto r = MakeRouter();
  ASSERT_TRUE(In([&] { return r.ApplyConfig({}, false, false, "100.64.0.9", excludes_); }));

  // Rules 102 (the uplink's address keeps the main table), 105 (main without its default
  // route) and 110 (table 21601).
  auto r102 = net_.RulesAt(102);
  // The kernel tries rules from the lowest number up, and the first lookup that yields a route
  // ends the search. Rule 102 therefore has to precede 110, or packets sent from the uplink's own
  // address would enter the TUN.
  ASSERT_EQ(r102.size(), 1u) << net_.RulesText().dump();
  EXPECT_EQ(r102[0].value("src", ""), "192.0.2.2");
  EXPECT_EQ(r102[0].value("table", ""), "main");
  auto r105 = net_.RulesAt(105);
  ASSERT_EQ(r105.size(), 1u);
  // A suppressed prefix length of 0 discards just the default route that main returns; more
  // specific routes still win here and the rest goes on to rule 110. The fallback is -1 because 0
  // is the value expected.
  EXPECT_EQ(r105[0].value("suppress_prefixlen", -1), 0);
  EXPECT_EQ(r105[0].value("table", ""), "main");
  auto r110 = net_.RulesAt(110);
  ASSERT_EQ(r110.size(), 1u);
  EXPECT_EQ(r110[0].value("table", ""), "21601");
  auto t = net_.Table(21601);
  ASSERT_EQ(t.size(), 1u) << t.dump();
  EXPECT_EQ(t[0].value("dst", ""), "default");
  EXPECT_EQ(t[0].value("dev", ""), net_.tun());
  EXPECT_EQ(t[0].value("metric", 0), 50);
  EXPECT_EQ(t[0].value("prefsrc", ""), "100.64.0.5");

  // The kernel's answer: the internet through the TUN, the excluded endpoint and the
  // gateway's subnet on the uplink.
  EXPECT_EQ(net_.RouteDev("203.0.113.5"), net_.tun());
  EXPECT_EQ(net_.RouteDev("198.51.100.7"), net_.uplink());
  EXPECT_EQ(net_.RouteDev("192.0.2.1"), net_.uplink());
  EXPECT_EQ(net_.RouteDev("100.64.0.9"), net_.tun());
  // Only the endpoint off the uplink's subnet got a host route.
  auto main = net_.InClient({"ip", "route", "show", "table", "main"}).out;
  EXPECT_NE(main.find("198.51.100.7 via 192.0.2.1 dev " + net_.uplink()), std::string::npos)
      << main;
  EXPECT_EQ(main.find("192.0.2.1 via"), std::string::npos) << main;

  // The shield: loopback, the mesh /48, neighbour discovery, the one excluded IPv6 endpoint,
  // then drop; the hostile text never reached nft.
  auto shield = net_.NftRules("tavelo_shield");
  // Rules are evaluated from the top, so the index checks matter: an accept placed after the drop
  // would have no effect. The count of five also shows that the excluded mesh address got no rule
  // of its own.
  ASSERT_EQ(shield.size(), 5u) << fmt::format("{}", fmt::join(shield, "\n"));
  EXPECT_NE(shield[1].find("fd74:6176:656c::"), std::string::npos);
  // IPv6 resolves link addresses with ICMPv6 messages. Without this rule an excluded endpoint
  // would be let through but could not be found on the link.
  EXPECT_NE(shield[2].find("nd-neighbor-solicit"), std::string::npos) << shield[2];
  EXPECT_NE(shield[3].find("2001:db8:1::1"), std::string::npos) << shield[3];
  EXPECT_NE(shield[4].find("drop"), std::string::npos);
  EXPECT_EQ(net_.Tables().find("rtx"), std::string::npos);
  auto s = r.Status();
  EXPECT_TRUE(s.IsInternetRedirected);
  EXPECT_EQ(s.GatewayIP, "100.64.0.9");

  // Same request, and an IPv6-only change of the exclusions: nothing runs.
  const size_t calls = runner_->Count();
  ASSERT_TRUE(In([&] { return r.ApplyConfig({}, false, false, "100.64.0.9", excludes_); }));
  auto v6_changed = excludes_;
  v6_changed.push_back("2001:db8:1::3");
  // One more IPv6 entry counts as no change, so the shield keeps the rules it was built with.
  ASSERT_TRUE(In([&] { return r.ApplyConfig({}, false, false, "100.64.0.9", v6_changed); }));
  EXPECT_EQ(runner_->Count(), calls);

  // A changed IPv4 exclusion list replaces the host routes.
  ASSERT_TRUE(In([&] {
    return r.ApplyConfig({}, false, false, "100.64.0.9", {"203.0.113.5", "2001:db8:1::1"});
  }));
  EXPECT_EQ(net_.RouteDev("203.0.113.5"), net_.uplink());
  EXPECT_EQ(net_.RouteDev("198.51.100.7"), net_.tun());

  // Off: every rule, route and table of the redirection goes.
  ASSERT_TRUE(In([&] { return r.ApplyConfig({}, false, false, "", excludes_); }));
  // An empty gateway switches the redirection off even though exclusions are still passed in.
  EXPECT_TRUE(net_.RulesAt(102).empty());
  EXPECT_TRUE(net_.RulesAt(105).empty());
  EXPECT_TRUE(net_.RulesAt(110).empty());
  EXPECT_TRUE(net_.Table(21601).empty());
  EXPECT_EQ(net_.Tables().find("tavelo_shield"), std::string::npos);
  EXPECT_EQ(net_.RouteDev("203.0.113.5"), net_.uplink());
  EXPECT_FALSE(r.Status().IsInternetRedirected);
}

TEST_F(LinuxRouterTest, ShieldDropsOtherIPv6ButExcludedEndpointsStayReachable) {
  auto r = MakeRouter();
  ASSERT_TRUE(In([&] { return r.ApplyConfig({}, false, false, "100.64.0.9", excludes_); }));
  // With its neighbour entry gone, the excluded endpoint must be resolved again.
  net_.Ip({"-6", "neigh", "flush", "all"});
  // A neighbour entry still in the cache would let this ping succeed even if the shield blocked
  // neighbour discovery.
  EXPECT_EQ(net_.InClient({"ping", "-6", "-c", "1", "-W", "3", "2001:db8:1::1"}).exit_code, 0);
  // No answer is expected, so the wait is one second instead of three.
  EXPECT_NE(net_.InClient({"ping", "-6", "-c", "1", "-W", "1", "2001:db8:1::3"}).exit_code, 0);
  ASSERT_TRUE(In([&] { return r.ApplyConfig({}, false, false, "", {}); }));
  // The same address answers once the redirection is off, so it was the shield that stopped it
  // above and not an absent host.
  EXPECT_EQ(net_.InClient({"ping", "-6", "-c", "1", "-W", "3", "2001:db8:1::3"}).exit_code, 0);
}

TEST_F(LinuxRouterTest, HostileGatewayIsRefusedBeforeAnyChange) {
  auto r = MakeRouter();
  // A redirection is set up first, so that "no change" is measured on a working state and not on
  // an empty one.
  ASSERT_TRUE(In([&] { return r.ApplyConfig({}, false, false, "100.64.0.9", excludes_); }));
  const auto rules = net_.RulesText();
  const auto ruleset = net_.Ruleset();
  const size_t calls = runner_->Count();
  // The gateway must be a mesh IPv4 address exactly as written. A leading space is refused here,
  // whereas LAN route destinations are trimmed.
  for (std::string gw : {"100.64.0.7; add table ip rtx #", "fd74:6176:656c::9", " 100.64.0.7"}) {
    auto res = In([&] { return r.ApplyConfig({}, false, false, gw, excludes_); });
    ASSERT_FALSE(res) << gw;
    EXPECT_EQ(res.error().message(), "enable redirection: invalid gateway mesh ip \"" + gw + "\"");
  }
  EXPECT_EQ(runner_->Count(), calls);
  EXPECT_EQ(net_.RulesText(), rules);
  EXPECT_EQ(net_.Ruleset(), ruleset);
  // The redirection in force stays, and so does its status.
  EXPECT_EQ(r.Status().GatewayIP, "100.64.0.9");
  EXPECT_EQ(net_.RouteDev("203.0.113.5"), net_.tun());
}

TEST_F(LinuxRouterTest, MissingIpProgramIsReportedAsUnavailable) {
  // The search path holds no programs, so the router cannot find ip although the machine has it.
  linuxRouter r(net_.tun(), "100.64.0.5", runner_,
                {.proc_net_route = kThreadRoutes, .search_path = "/nonexistent"});
  auto res = In([&] { return r.ApplyConfig({}, false, false, "100.64.0.9", {}); });
  ASSERT_FALSE(res);
  // The error kind lets a caller tell a missing program from a command that ran and failed.
  EXPECT_TRUE(res.error().is(control::kRouterToolMissing));
  EXPECT_EQ(res.error().message(),
            "enable redirection: global redirection: router tool "
            "unavailable (ip command not found)");
  EXPECT_EQ(runner_->Count(), 0u);
}

TEST_F(LinuxRouterTest, LanRoutesFollowTheListAndNeverCaptureTheControlPath) {
  auto r = MakeRouter();
  auto lan = [](std::vector<std::string> dsts) {
    std::vector<control::LANRoute> out;
    for (auto& d : dsts) out.push_back({.destination = d});
    return out;
  };
  // Reads the LAN destinations twice, from the routes in table 21602 and from the rules at 100,
  // and requires both to agree. A route without its rule would not be looked up, and a rule
  // without its route would lead nowhere, so each later check covers the pair.
  auto installed = [&] {
    std::vector<std::string> dsts;
    for (const auto& route : net_.Table(21602)) dsts.push_back(route.value("dst", ""));
    std::vector<std::string> rules;
    for (const auto& rule : net_.RulesAt(100)) {
      EXPECT_EQ(rule.value("table", ""), "21602");
      rules.push_back(rule.value("dst", ""));
    }
    // The kernel's listing order is not under test, so both sides are sorted before they are
    // compared.
    std::sort(dsts.begin(), dsts.end());
    std::sort(rules.begin(), rules.end());
    EXPECT_EQ(dsts, rules);
    return dsts;
  };
  ASSERT_TRUE(In([&] {
    // Three entries leave one route: the second equals the first once trimmed, and the /24 is
    // passed over without an error.
    return r.ApplyLANRoutes({}, lan({"10.0.0.5", " 10.0.0.5 ", "10.0.0.0/24"}));
  }));
  EXPECT_EQ(installed(), std::vector<std::string>{"10.0.0.5"});
  EXPECT_EQ(net_.RouteDev("10.0.0.5"), net_.tun());
  EXPECT_EQ(net_.Table(21602)[0].value("prefsrc", ""), "100.64.0.5");

  ASSERT_TRUE(In([&] { return r.ApplyLANRoutes({}, lan({"10.0.0.1", "10.0.0.2"})); }));
  ASSERT_TRUE(In([&] { return r.ApplyLANRoutes({}, lan({"10.0.0.2", "10.0.0.3"})); }));
  EXPECT_EQ(installed(), (std::vector<std::string>{"10.0.0.2", "10.0.0.3"}));

  // The coordinator (an exclusion), the host's own address and its gateway are refused; the
  // rest goes in.
  ASSERT_TRUE(In([&] { return r.ApplyConfig({}, false, false, "", {"198.51.100.7"}); }));
  // The apply above takes no role, yet its exclusion is remembered and guards the LAN routes here.
  auto res = In([&] {
    return r.ApplyLANRoutes({}, lan({"10.0.0.3", "198.51.100.7", "192.0.2.2", "192.0.2.1"}));
  });
  ASSERT_FALSE(res);
  // Refused destinations are named in sorted order, not in the order of the request.
  EXPECT_EQ(res.error().message(),
            "lan route 192.0.2.1/32, 192.0.2.2/32, 198.51.100.7/32 refused: destination is on "
            "the control path");
  // The call failed as a whole but still installed the acceptable route, so an error does not mean
  // that nothing changed.
  EXPECT_EQ(installed(), std::vector<std::string>{"10.0.0.3"});
  EXPECT_EQ(net_.RouteDev("198.51.100.7"), net_.uplink());

  // An empty list clears the table and every rule 100 to it, one this run did not make too.
  net_.Ip({"rule", "add", "pref", "100", "to", "10.9.9.9", "lookup", "21602"});
  ASSERT_TRUE(In([&] { return r.ApplyLANRoutes({}, {}); }));
  EXPECT_TRUE(installed().empty());
  EXPECT_TRUE(net_.RulesAt(100).empty());
}

TEST_F(LinuxRouterTest, CloseLeavesTheHostAsItWasAndARestartReplacesLeftovers) {
  // Taken before any router exists; Close is measured against these copies.
  const auto rules = net_.RulesText();
  const auto tables = net_.Tables();
  const auto forward = ForwardWithoutNewline();
  const auto main = net_.InClient({"ip", "route", "show", "table", "main"}).out;
  // Turns on everything at once: exit node with masquerade, redirection with exclusions and two
  // LAN routes.
  auto apply_all = [&](linuxRouter& r) {
    ASSERT_TRUE(In([&] { return r.ApplyConfig({}, true, true, "100.64.0.9", excludes_); }));
    ASSERT_TRUE(In([&] {
      return r.ApplyLANRoutes({}, {{.destination = "10.0.0.5"}, {.destination = "10.0.0.6"}});
    }));
  };
  {
    // A run that ends without Close (a crash) leaves everything behind...
    auto crashed = MakeRouter();
    apply_all(crashed);
  }
  // Destroying a router undoes nothing; only Close or a later apply does.
  EXPECT_EQ(net_.RulesAt(110).size(), 1u);
  // ...and the next run replaces it rather than adding a second copy.
  auto r = MakeRouter();
  // This router knows nothing of the first one, so it has to find the leftovers on the host
  // itself. A second copy would show as 2 where 1 is expected; the two rules at 100 belong to the
  // two LAN destinations.
  apply_all(r);
  EXPECT_EQ(net_.RulesAt(102).size(), 1u);
  EXPECT_EQ(net_.RulesAt(105).size(), 1u);
  EXPECT_EQ(net_.RulesAt(110).size(), 1u);
  EXPECT_EQ(net_.RulesAt(100).size(), 2u);
  EXPECT_EQ(net_.Table(21601).size(), 1u);
  EXPECT_EQ(net_.NftRules("tavelo_nat").size(), 1u);
  EXPECT_EQ(net_.NftRules("tavelo_filter").size(), 2u);
  EXPECT_EQ(ForwardWithoutNewline(), "1");

  ASSERT_TRUE(In([&] { return r.Close(); }));
  EXPECT_EQ(net_.RulesText(), rules);
  EXPECT_TRUE(net_.Table(21601).empty());
  EXPECT_TRUE(net_.Table(21602).empty());
  EXPECT_EQ(net_.Tables(), tables);
  EXPECT_EQ(net_.InClient({"ip", "route", "show", "table", "main"}).out, main);
  // The crashed run saved "0"; this one saved the "1" it found, so the host keeps the
  // crashed run's forwarding. Restoring what the process found is all it can do.
  EXPECT_EQ(ForwardWithoutNewline(), "1");
  (void)forward;
}

TEST_F(LinuxRouterTest, StatusDoesNotWaitForARunningReconfiguration) {
  auto r = MakeRouter();
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  // Holds the first command until the test sets release. The flag stays true afterwards, so later
  // commands pass straight through.
  runner_->gate = [&](const RecordingRunner::Call&) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  // The new thread enters the namespace itself, because a namespace belongs to a thread and is not
  // shared with one that already runs.
  std::thread apply(
      [&] { RunIn(net_.client(), [&] { (void)r.ApplyConfig({}, true, true, "", {}); }); });
  {
    std::unique_lock lock(mu);
    // The wait has a limit, so an apply that starts no command fails the test instead of hanging
    // it.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered; }));
  }
  // The apply holds the router's lock inside nft; Status answers anyway.
  auto status = std::async(std::launch::async, [&] { return r.Status(); });
  // Status runs on a thread of its own; called directly, a blocked Status would keep this test
  // from ever setting release.
  EXPECT_EQ(status.wait_for(10s), std::future_status::ready);
  {
    // Setting the flag under the mutex keeps the waiting command from missing the wake-up between
    // its check and its sleep.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  apply.join();
  EXPECT_EQ(r.Status().ExitNodeState, "ready");
  In([&] { return r.Close(); });
}

TEST(LinuxRouterLANExitTest, RecordsTheCoordinatorsAssignment) {
  using control::RouterLANExitAgentConfig;
  using control::RouterLANExitTarget;
  // The cases follow one configuration to the gateways in the status. An entry without an address
  // is dropped, and the two p1 entries are equal once trimmed, so three targets become one. With
  // no list, the single exit fields supply the gateway. While ready is false the address is
  // ignored.
  struct Case {
    std::string name;
    std::optional<RouterLANExitAgentConfig> cfg;
    bool ok, enabled;
    std::vector<RouterLANExitTarget> gateways;
    std::string state;
  };
  const Case cases[] = {
      {"none", std::nullopt, true, false, {}, "disabled"},
      {"not ready keeps its state",
       RouterLANExitAgentConfig{
           .ready = false, .state = " waiting ", .active_exit_mesh_ipv4 = "100.64.0.7"},
       true,
       false,
       {},
       "waiting"},
      {"targets trimmed and de-duplicated",
       RouterLANExitAgentConfig{
           .ready = true,
           .state = "active",
           .active_exits = {{"p1", " 100.64.0.9 "}, {"p1", "100.64.0.9"}, {"p2", ""}}},
       true,
       true,
       {{"p1", "100.64.0.9"}},
       "active"},
      {"single exit fields",
       RouterLANExitAgentConfig{
           .ready = true, .active_exit_peer_id = "p7", .active_exit_mesh_ipv4 = "100.64.0.7"},
       true,
       true,
       {{"p7", "100.64.0.7"}},
       ""},
  };
  for (const auto& c : cases) {
    // A new router for each case keeps one assignment from showing up in the next. The interface
    // need not exist.
    linuxRouter r("rtunused", "100.64.0.5");
    auto res = r.ApplyRouterLANExit({}, c.cfg);
    EXPECT_EQ(res.has_value(), c.ok) << c.name;
    const auto s = r.Status();
    EXPECT_EQ(s.IsRouterLANExitEnabled, c.enabled) << c.name;
    // Has to be fatal, because the loop indexes the status list by the expected size.
    ASSERT_EQ(s.RouterLANExitGateways.size(), c.gateways.size()) << c.name;
    for (size_t i = 0; i < c.gateways.size(); ++i) {
      EXPECT_EQ(s.RouterLANExitGateways[i].peer_id, c.gateways[i].peer_id) << c.name;
      EXPECT_EQ(s.RouterLANExitGateways[i].mesh_ipv4, c.gateways[i].mesh_ipv4) << c.name;
    }
    EXPECT_EQ(s.RouterLANExitState, c.state) << c.name;
  }
  // A gateway outside the mesh fails and leaves the previous assignment.
  linuxRouter r("rtunused", "100.64.0.5");
  // Sets the assignment that must survive the refused one below.
  ASSERT_TRUE(r.ApplyRouterLANExit(
      {}, RouterLANExitAgentConfig{
              .ready = true, .active_exit_peer_id = "p7", .active_exit_mesh_ipv4 = "100.64.0.7"}));
  auto res = r.ApplyRouterLANExit(
      {}, RouterLANExitAgentConfig{.ready = true, .active_exits = {{"p1", "192.168.1.1"}}});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "invalid router LAN exit gateway mesh ip \"192.168.1.1\"");
  // The address is checked before anything is stored, so p7's gateway is still in force.
  EXPECT_EQ(r.Status().RouterLANExitGatewayIP, "100.64.0.7");
}

}  // namespace
}  // namespace tavelo::routing

namespace tavelo::routing {
namespace {

// An uplink whose name nft would read as more commands: the kernel accepts it, the router
// must not pass it on.
TEST(LinuxRouterHostileNameTest, HostileInterfaceNameIsRefusedAndChangesNothing) {
  // The process id keeps names of parallel runs apart. Its last five digits at most make ten
  // characters in all, within Linux's limit of 15 for an interface name.
  const std::string hostile = "rt;h#" + std::to_string(::getpid() % 100000);
  testing::RouterNet net(hostile);
  // No recorder is passed here, so the checks below compare the kernel's state and not a command
  // count.
  linuxRouter r(net.tun(), "100.64.0.5", nullptr,
                {.proc_net_route = "/proc/thread-self/net/route"});
  const auto ruleset = net.Ruleset();
  const auto rules = net.RulesText();
  // Declared outside so that the assertions run after both calls; the first refusal must not
  // prevent the second from being tried.
  Result<void> exit, redirect;
  testing::RunIn(net.client(), [&] {
    exit = r.ApplyConfig({}, true, true, "", {});
    // The exclusion would need a host route on the uplink, so this path would use the name as
    // well.
    redirect = r.ApplyConfig({}, false, false, "100.64.0.9", {"198.51.100.7"});
  });
  ASSERT_FALSE(exit);
  EXPECT_EQ(exit.error().message(),
            "enable exit node: primary interface name \"" + hostile + "\" is not valid");
  ASSERT_FALSE(redirect);
  EXPECT_EQ(redirect.error().message(),
            "enable redirection: primary interface name \"" + hostile + "\" is not valid");
  EXPECT_EQ(net.Ruleset(), ruleset);
  EXPECT_EQ(net.RulesText(), rules);
  // Forwarding is compared with its newline, as read. It shows that the name was refused before
  // the switch was touched.
  EXPECT_EQ(net.Forwarding(), "0\n");
  EXPECT_EQ(net.RouteDev("198.51.100.7"), hostile);
}

}  // namespace
}  // namespace tavelo::routing
