/*
 * Checks the exposure feature from its pure helpers up to the runtime that applies a mode. The
 * helpers turn configuration, resolver files and host names into survival addresses, and those
 * into nft text. The runtime tests drive ApplyConfig and MarkPending, then compare Status with the
 * commands a scripted runner recorded, so the host's firewall is left alone. Clock, lockdown
 * support and nft failures are fixture fields read through closures, which lets a test change them
 * between two calls. Real nft is used once, in check mode inside a namespace.
 */
#include "access/exposure_runtime.h"

#include <gtest/gtest.h>

#include <latch>

#include "access/host_fixtures.h"

namespace tavelo::access {
namespace {

using namespace std::chrono_literals;
using testfx::Call;
using testfx::ScriptedRunner;

TEST(ExposureTable, BlockAndStrictTexts) {
  EXPECT_EQ(exposureNftScript("block_public_inbound", "eth0", "tavelo0", {"9.9.9.9"}, {}),
            "table inet tavelo_exposure {\n"
            "\tchain input_public {\n"
            "\t\ttype filter hook input priority -120; policy accept;\n"
            "\t\tiifname \"lo\" accept\n"
            "\t\tct state established,related accept\n"
            "\t\ticmpv6 type { nd-neighbor-solicit, nd-neighbor-advert, nd-router-advert, "
            "nd-redirect } accept\n"
            "\t\tiifname \"tavelo0\" accept\n"
            "\t\tiifname \"eth0\" drop\n"
            "\t}\n"
            "}\n");
  // Strict mode adds an output chain. Survival addresses are accepted by destination just before
  // the drop, otherwise the host could open no new connection to them through eth0.
  const std::string strict =
      exposureNftScript("strict_mesh_only", "eth0", "tavelo0", {"10.0.0.2", "9.9.9.9"}, {});
  EXPECT_NE(strict.find("\tchain output_public {\n"
                        "\t\ttype filter hook output priority -120; policy accept;\n"
                        "\t\toifname \"lo\" accept\n"
                        "\t\tct state established,related accept\n"
                        "\t\ticmpv6 type { nd-neighbor-solicit, nd-neighbor-advert, "
                        "nd-router-advert, nd-redirect } accept\n"
                        "\t\toifname \"tavelo0\" accept\n"
                        "\t\tip daddr { 10.0.0.2, 9.9.9.9 } accept\n"
                        "\t\toifname \"eth0\" drop\n"
                        "\t}\n}\n"),
            std::string::npos)
      << strict;
  // With no IPv6 survival address the whole rule is left out, not written with an empty set.
  EXPECT_EQ(strict.find("ip6 daddr"), std::string::npos);
  // Both, as the replacing script, are accepted by nft.
  testfx::NetNs ns;
  // One table has only IPv4 addresses and the other only IPv6, so each optional rule is parsed
  // once present and once absent.
  for (const auto& table :
       {strict, exposureNftScript("strict_mesh_only", "eth0", "tavelo0", {}, {"2001:db8::1"})}) {
    tavelo::testing::RunOptions opts;
    opts.stdin_data = exposureReplaceScript(table);
    // -c parses and checks without installing. The namespace has neither eth0 nor tavelo0, which
    // is fine because iifname and oifname compare names when a packet passes.
    auto r = ns.Exec({"nft", "-c", "-f", "-"}, opts);
    EXPECT_EQ(r.exit_code, 0) << r.err << opts.stdin_data;
  }
}

// Names end up inside quotes in the nft script, so a quote, space, semicolon, hash, backslash or
// newline must be refused. Linux allows 15 characters: the last good name has exactly 15, the
// second bad one 16.
TEST(ExposureTable, InterfaceNames) {
  for (const char* ok : {"eth0", "enp0s31f6", "br-lan.10", "wg_0@x", "a23456789012345"})
    EXPECT_TRUE(validInterfaceName(ok)) << ok;
  for (const char* bad :
       {"", "a234567890123456", "eth0\" accept", "et h0", "eth0;", "eth0#", "eth0\\", "eth0\n"})
    EXPECT_FALSE(validInterfaceName(bad)) << bad;
}

// The port is cut only where it can be told from an address: "2001:db8::1" without brackets stays
// whole, while "[2001:db8::1]:4242" loses brackets and port. IPv6 comes back in canonical form, so
// "2001:DB8:0::1" and "2001:db8::1" count as one host later.
TEST(ExposureTable, HostsOfURLsAndEndpoints) {
  const std::pair<const char*, const char*> cases[] = {
      {"203.0.113.5:4242", "203.0.113.5"},
      {"https://203.0.113.5:8443/api/v1", "203.0.113.5"},
      {"[2001:db8::1]:4242", "2001:db8::1"},
      {"2001:db8::1", "2001:db8::1"},
      {"[2001:DB8:0::1]", "2001:db8::1"},
      {"https://[2001:db8::2]/", "2001:db8::2"},
      {"relay.example:443", "relay.example"},
      {"coord.example", "coord.example"},
      {"   ", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(hostFromURLOrEndpoint(in), want) << in;
  EXPECT_EQ(uniqueStrings({" b", "a", "", "b", "10.0.0.2", "9.9.9.9"}),
            (std::vector<std::string>{"10.0.0.2", "9.9.9.9", "a", "b"}));
}

// Only literal addresses are taken: dns.example is skipped, since a name server given by name
// would itself need resolving. Both comment signs, a tab as separator and a repeated entry are
// covered.
TEST(ExposureTable, ResolverFileNameservers) {
  tavelo::testing::TempDir dir;
  tavelo::testing::WriteFile(dir / "resolv.conf",
                             "# comment\n; other\nnameserver 9.9.9.9\nnameserver\t[2001:db8::53]\n"
                             "nameserver dns.example\nsearch x\nnameserver 1.1.1.1\n"
                             "nameserver 9.9.9.9\n");
  EXPECT_EQ(resolverHostsFromResolvConf(dir / "resolv.conf"),
            (std::vector<std::string>{"1.1.1.1", "2001:db8::53", "9.9.9.9"}));
  // A missing file counts as one with no name servers, not as an error.
  EXPECT_TRUE(resolverHostsFromResolvConf(dir / "missing").empty());
}

// Every source, deduplicated and split by family; names are resolved, zones refused.
TEST(ExposureTable, SurvivalAddresses) {
  tavelo::testing::TempDir dir;
  tavelo::testing::WriteFile(dir / "resolv.conf", "nameserver 192.0.2.53\n");
  core::Config cfg;
  cfg.CoordinatorURL = "https://coord.example:443";
  // The blank entry between the commas is skipped. The second relay has the coordinator's host on
  // another port, so after the port is cut the name must be looked up just once.
  cfg.RelayAddrs = " 198.51.100.1:443, ,coord.example:8443";
  exposureSurvivalSources src;
  src.resolvConfs = {dir / "resolv.conf"};
  src.coordinatorRelays = [] { return std::vector<std::string>{"[2001:db8::9]:443"}; };
  src.peerEndpoints = [] {
    return std::vector<std::string>{"10.0.0.2:4242", "[fe80::1%eth0]:4242", "::ffff:10.0.0.3"};
  };
  src.dnsHosts = [] { return std::vector<std::string>{"9.9.9.9"}; };
  std::vector<std::string> asked;
  survivalResolver resolver(1s, [&](const std::string& name) {
    asked.push_back(name);  // one name only: no race on `asked`
    return std::vector<base::IPAddr>{*base::IPAddr::Parse("203.0.113.7"),
                                     *base::IPAddr::Parse("2001:db8::7")};
  });
  auto got = exposureSurvivalIPs({}, cfg, src, resolver);
  EXPECT_EQ(asked, (std::vector<std::string>{"coord.example"}));
  EXPECT_EQ(got.ipv4, (std::vector<std::string>{"10.0.0.2", "10.0.0.3", "192.0.2.53",
                                                "198.51.100.1", "203.0.113.7", "9.9.9.9"}));
  EXPECT_EQ(got.ipv6, (std::vector<std::string>{"2001:db8::7", "2001:db8::9"}));
}

// Names are looked up together under one deadline; one that does not answer in time keeps
// its last answer and is not asked again while its look-up runs.
TEST(ExposureTable, ResolverDeadlineAndCache) {
  // Shared with look-ups that outlive the test.
  struct Gate {
    std::latch release{1};
    // Atomic because look-ups may run on other threads while the test reads the counter and sets
    // the flag.
    std::atomic<int> slow_calls{0};
    std::atomic<bool> hang{false};
  };
  auto gate = std::make_shared<Gate>();
  survivalResolver resolver(300ms, [gate](const std::string& name) -> std::vector<base::IPAddr> {
    if (name == "slow.example") {
      ++gate->slow_calls;
      // Blocks until the test opens the latch, well past the 300 ms deadline.
      if (gate->hang) gate->release.wait();
      return {*base::IPAddr::Parse("198.51.100.50")};
    }
    return {*base::IPAddr::Parse("198.51.100.60")};
  });
  const std::vector<std::string> names{"slow.example", "fast.example"};
  auto first = resolver.Resolve({}, names);
  EXPECT_EQ(first.size(), 2u);
  // Set only after the first round has succeeded, so that there is an earlier answer to fall back
  // on.
  gate->hang = true;
  auto second = resolver.Resolve({}, names);
  auto third = resolver.Resolve({}, names);
  EXPECT_EQ(second, first);
  EXPECT_EQ(third, first);
  EXPECT_EQ(gate->slow_calls.load(), 2);  // the hanging look-up was not started twice
  // Lets the blocked look-up finish; without this its thread would wait for ever.
  gate->release.count_down();
}

// A runtime whose commands are answered by the scripted runner and whose look-ups find nothing.
// The coordinator is a literal address, so there is a survival address without any name being
// resolved.
struct RuntimeFixture : ::testing::Test {
  core::Config cfg;
  std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();
  exposureLockdown lockdown{true, ""};
  // 1000 seconds after the epoch, which the JSON shows as 00:16:40.
  std::chrono::system_clock::time_point now{std::chrono::seconds(1000)};
  std::string nft_apply_err;  // non-empty: "nft -f -" fails with it
  std::string nft_check_err;  // non-empty: "nft -c -f -" fails with it
  std::unique_ptr<exposureRuntime> rt;

  void SetUp() override {
    cfg.Interface = "eth0";
    cfg.TunName = "tavelo0";
    cfg.CoordinatorURL = "https://203.0.113.10";
    // The first argument tells the three uses apart: "-c" checks, "-f" installs, "delete" removes.
    // Delete answers as if the table were missing, so each return to normal that runs it also
    // tests that this is tolerated.
    runner->On("nft", [this](const Call& c) {
      if (c.args[0] == "-c" && !nft_check_err.empty()) return testfx::Failed(nft_check_err);
      if (c.args[0] == "-f" && !nft_apply_err.empty()) return testfx::Failed(nft_apply_err);
      if (c.args[0] == "delete") return testfx::Failed("Error: No such file or directory\n");
      return testfx::Ok();
    });
    // Empty output means no default route. The tests that need detection replace this answer.
    runner->On("ip", [](const Call&) { return testfx::Ok(""); });
    Make();
  }
  // Builds the runtime from the current cfg; a test that edits cfg calls it again. The lockdown
  // and clock closures capture the fixture, so those two can change without a rebuild.
  void Make() {
    exposureSurvivalSources src;
    src.resolvConfs = {};
    rt = std::make_unique<exposureRuntime>(
        cfg, nullptr, src, runner, [this] { return lockdown; }, [this] { return now; },
        std::make_unique<survivalResolver>(
            100ms, [](const std::string&) { return std::vector<base::IPAddr>{}; }));
  }
  // Counts checks, installs and deletes alike, so one successful change of table adds two.
  size_t NftRuns() const { return runner->Count("nft"); }
};

// Strict mode becomes eligible only once an exit node is named. Applying with no mode given runs
// no command, and a table never applied shows the zero time of year 1 as applied_at.
TEST_F(RuntimeFixture, CreatedStatus) {
  auto s = rt->Status("");
  EXPECT_EQ(s.State, "normal");
  EXPECT_EQ(s.DesiredMode, "normal");
  EXPECT_EQ(s.AppliedMode, "normal");
  EXPECT_EQ(s.MeshInterface, "tavelo0");
  EXPECT_EQ(s.EligibleModes, (std::vector<std::string>{"normal", "block_public_inbound"}));
  EXPECT_EQ(rt->Status("exit-1").EligibleModes,
            (std::vector<std::string>{"normal", "block_public_inbound", "strict_mesh_only"}));
  EXPECT_TRUE(rt->ApplyConfig({}, std::nullopt, ""));
  EXPECT_EQ(NftRuns(), 0u);
  EXPECT_EQ(ToJson(s),
            R"({"desired_mode":"normal","applied_mode":"normal","state":"normal",)"
            R"("eligible_modes":["normal","block_public_inbound"],"mesh_interface":"tavelo0",)"
            R"("applied_at":"0001-01-01T00:00:00Z","updated_at":"1970-01-01T00:16:40Z"})");
}

// Eligibility is decided before any command runs, hence no nft and no ip call at the end. The
// alias "strict" is turned into its full name first, as the error text shows.
TEST_F(RuntimeFixture, IneligibleModesLeaveTheHostAlone) {
  auto r = rt->ApplyConfig({}, "strict", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "exposure mode \"strict_mesh_only\" is not eligible: strict mesh-only requires a "
            "selected exit node");
  auto s = rt->Status("");
  EXPECT_EQ(s.State, "ineligible");
  EXPECT_EQ(s.AppliedMode, "normal");
  lockdown = {false, "nftables firewall profile required"};
  auto b = rt->ApplyConfig({}, "block-inbound", "exit-1");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(),
            "exposure mode \"block_public_inbound\" is not eligible: nftables firewall profile "
            "required");
  EXPECT_EQ(rt->Status("").EligibleModes, (std::vector<std::string>{"normal"}));
  // A blank reason is replaced by a general one, so the message never ends in nothing.
  lockdown = {false, "  "};
  EXPECT_EQ(rt->ApplyConfig({}, "block_public_inbound", "").error().message(),
            "exposure mode \"block_public_inbound\" is not eligible: security firewall profile "
            "required");
  EXPECT_EQ(NftRuns(), 0u);
  EXPECT_EQ(runner->Count("ip"), 0u);
}

TEST_F(RuntimeFixture, BlockOnceThenUnchangedThenNormal) {
  ASSERT_TRUE(rt->ApplyConfig({}, "block_public_inbound", ""));
  ASSERT_EQ(NftRuns(), 2u);  // check, then install; no separate delete
  const auto calls = runner->calls();
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-c", "-f", "-"}));
  // Declaring the empty table first makes the delete succeed even when none exists. nft applies
  // the script as one transaction, so no moment passes without rules between the old table and the
  // new.
  EXPECT_TRUE(calls[1].input->starts_with(
      "table inet tavelo_exposure {}\ndelete table inet tavelo_exposure\ntable inet "
      "tavelo_exposure {\n"));
  auto s = rt->Status("");
  EXPECT_EQ(s.State, "active");
  EXPECT_EQ(s.PublicInterface, "eth0");
  EXPECT_EQ(s.AppliedAt, now);

  now += std::chrono::seconds(30);
  // Another alias of the mode already in force yields the same table, so nft is not run again.
  // Only UpdatedAt moves on; AppliedAt keeps the time of the real install.
  ASSERT_TRUE(rt->ApplyConfig({}, "public_inbound_block", ""));
  EXPECT_EQ(NftRuns(), 2u);
  s = rt->Status("");
  EXPECT_EQ(s.AppliedAt, now - std::chrono::seconds(30));
  EXPECT_EQ(s.UpdatedAt, now);

  // An unknown mode is "normal": the table goes; a missing table is not an error.
  ASSERT_TRUE(rt->ApplyConfig({}, "lockdown", ""));
  EXPECT_EQ(runner->calls().back().args,
            (std::vector<std::string>{"delete", "table", "inet", "tavelo_exposure"}));
  EXPECT_EQ(rt->Status("").State, "normal");
}

// What the heartbeat sees: the reply's record applied by its mode, the status as the
// statistics' record for the selected exit node.
TEST_F(RuntimeFixture, AsTheHeartbeatsExposureSection) {
  control::ExposureSection& section = *rt;
  ASSERT_TRUE(section.ApplyExposure({}, {.mode = "block-inbound"}, "exit-1"));
  EXPECT_EQ(NftRuns(), 2u);
  EXPECT_EQ(rt->Status("").AppliedMode, "block_public_inbound");
  const auto status = section.ExposureStatus("exit-1").text;
  EXPECT_EQ(status, ToJson(rt->Status("exit-1")));
  EXPECT_NE(status.find(R"("eligible_modes":["normal","block_public_inbound","strict_mesh_only"])"),
            std::string::npos)
      << status;
  section.MarkPending("strict_mesh_only", "exit-1", "selected exit route is not active yet");
  EXPECT_EQ(rt->Status("").State, "pending");
}

// The two failures are told apart by the error's prefix, "validate" or "apply". In both, State
// turns to failed while AppliedMode goes on naming the table still in force.
TEST_F(RuntimeFixture, FailedCheckOrInstallKeepsTheOldTable) {
  ASSERT_TRUE(rt->ApplyConfig({}, "block_public_inbound", ""));
  nft_check_err = "Error: syntax error\n";
  auto r = rt->ApplyConfig({}, "strict_mesh_only", "exit-1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "validate exposure nft rules: Error: syntax error");
  auto s = rt->Status("");
  EXPECT_EQ(s.State, "failed");
  EXPECT_EQ(s.AppliedMode, "block_public_inbound");
  // The check has to pass now, or the install would not be reached.
  nft_check_err.clear();
  nft_apply_err = "Error: Could not process rule: Device or resource busy\n";
  r = rt->ApplyConfig({}, "strict_mesh_only", "exit-1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "apply exposure nft rules: Error: Could not process rule: Device or resource busy");
  s = rt->Status("");
  // Status carries nft's own text, trimmed but without the prefix that the returned error has.
  EXPECT_EQ(s.Reason, "Error: Could not process rule: Device or resource busy");
  // One transaction: the block table is still the one in force.
  EXPECT_EQ(s.AppliedMode, "block_public_inbound");
  // The exit node of the failed request is recorded although strict mode never took effect.
  EXPECT_EQ(s.StrictExitNodeID, "exit-1");
}

// With no interface configured, the name comes from the default route. It is validated like a
// configured one, since it goes into the same script.
TEST_F(RuntimeFixture, PublicInterfaceDetectionAndValidation) {
  cfg.Interface = "";
  Make();
  auto r = rt->ApplyConfig({}, "block_public_inbound", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "default route interface not found");
  EXPECT_EQ(rt->Status("").Reason, "detect public interface: default route interface not found");
  // The last command is still the route query: the failure came before nft.
  EXPECT_EQ(runner->calls().back().args,
            (std::vector<std::string>{"-o", "-4", "route", "show", "default"}));

  runner->On("ip", [](const Call&) {
    return testfx::Ok("default via 10.0.0.1 dev \"x accept proto static\n");
  });
  r = rt->ApplyConfig({}, "block_public_inbound", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "exposure interface name \"\\\"x\" is not valid");
  EXPECT_EQ(NftRuns(), 0u);

  // The blank first line must be skipped; the name is the word after "dev".
  runner->On("ip", [](const Call&) {
    return testfx::Ok("\ndefault via 10.0.0.1 dev enp3s0 proto dhcp metric 100\n");
  });
  ASSERT_TRUE(rt->ApplyConfig({}, "block_public_inbound", ""));
  EXPECT_EQ(rt->Status("").PublicInterface, "enp3s0");
}

// Marking pending changes what is wanted, not what is applied: interface, applied mode and applied
// time stay, and nft is not called. Mode, exit node and reason are normalised, so "strict" and "
// exit-2 " are stored as strict_mesh_only and exit-2.
TEST_F(RuntimeFixture, PendingKeepsWhatIsInForce) {
  ASSERT_TRUE(rt->ApplyConfig({}, "block_public_inbound", ""));
  const auto applied_at = now;
  now += std::chrono::seconds(5);
  rt->MarkPending("strict", " exit-2 ", "  exit route not ready ");
  auto s = rt->Status("");
  EXPECT_EQ(s.State, "pending");
  EXPECT_EQ(s.DesiredMode, "strict_mesh_only");
  EXPECT_EQ(s.AppliedMode, "block_public_inbound");
  EXPECT_EQ(s.Reason, "exit route not ready");
  EXPECT_EQ(s.StrictExitNodeID, "exit-2");
  EXPECT_EQ(s.PublicInterface, "eth0");
  EXPECT_EQ(s.AppliedAt, applied_at);
  // The stored exit node decides eligibility when the caller gives none.
  EXPECT_EQ(s.EligibleModes.size(), 3u);
  EXPECT_EQ(NftRuns(), 2u);
}

// The nftables firewall mode alone is not enough. The runtime mode is compared without regard to
// case or surrounding spaces.
TEST(ExposureRuntime, LockdownNeedsTheHostRuntime) {
  core::Config cfg;
  cfg.FirewallMode = "nftables";
  cfg.AgentRuntimeMode = " Userspace ";
  const auto l = exposureLockdownSupport(cfg);
  EXPECT_FALSE(l.supported);
  EXPECT_EQ(l.reason, "host runtime required");
}

TEST(ExposureRuntime, ParseDefaultRoute) {
  EXPECT_EQ(*parseDefaultRouteInterface("default via 192.0.2.1 dev eth1 proto dhcp\n"), "eth1");
  EXPECT_FALSE(parseDefaultRouteInterface("default via 192.0.2.1\n"));
  EXPECT_TRUE(nftTableMissing(" Error: No such file or directory\n"));
  EXPECT_TRUE(nftTableMissing("table does not exist"));
  // Only a missing table may be excused. If a refused delete were taken for one, the mode would
  // read normal with the drop rules still in place.
  EXPECT_FALSE(nftTableMissing("Operation not permitted"));
}

}  // namespace
}  // namespace tavelo::access
