/*
 * Turns a configuration, the assigned mesh addresses and a fake filesystem into a capability
 * record, and checks its flags, reasons and joined warning text. Each capability test builds a
 * FakeHost, shapes it with a TUN node, tools or marker files, then hands its Probes to
 * CollectCapabilities, so the shaping has to come before the call. The report tests write JSON to
 * a temporary file, load it, and follow the normalised result into the warning text and ToJson.
 * Tests that create the TUN node need the right to run mknod.
 */
#include "core/capabilities.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace tavelo::core {
namespace {

namespace fs = std::filesystem;

// A fake host: a root for /dev, /proc and the container markers, a search path with the
// firewall tools asked for, and an installer report file.
class FakeHost {
 public:
  FakeHost() {
    // The cgroup file below needs its directory first. The tool directory is made even if no tool
    // is added, so "no tool" means an empty search path entry and not a missing one.
    fs::create_directories(root() / "proc/1");
    fs::create_directories(bin());
    // A cgroup line that names no container runtime makes the plain host count as uncontainerised.
    // Tests that want the opposite overwrite this file.
    testing::WriteFile(root() / "proc/1/cgroup", "0::/init.scope\n");
  }
  fs::path root() const { return dir_.path() / "root"; }
  fs::path bin() const { return dir_.path() / "bin"; }
  fs::path report() const { return dir_.path() / "install_compatibility.json"; }

  // Creates a real character device with major 10 and minor 200, the numbers Linux assigns to TUN.
  // mknod refuses an existing path, so remove any earlier file first. A failed ASSERT leaves just
  // this helper, and the calling test runs on without the device.
  void MakeTun() {
    fs::create_directories(root() / "dev/net");
    auto r = testing::Run({"mknod", (root() / "dev/net/tun").string(), "c", "10", "200"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  void AddTool(const std::string& name) {
    testing::WriteFile(bin() / name, "#!/bin/sh\nexit 0\n");
    // A freshly written file has no execute bit, which a command lookup normally requires. The
    // default mode of permissions() replaces the old bits, leaving the owner with read, write and
    // execute.
    fs::permissions(bin() / name, fs::perms::owner_all);
  }
  // The search path is the fake bin directory alone, so an nft or iptables installed on the test
  // machine is not on it.
  CapabilityProbes Probes() const { return {root(), bin().string()}; }

 private:
  // The root, the tool directory and the report are siblings below this directory, which keeps the
  // report outside the probed root.
  testing::TempDir dir_;
};

// Gives a baseline that causes no warning on a host with TUN and an assigned mesh address. With
// QUIC listening, 153 bytes come off the MTU, so 1433 leaves exactly 1280, the IPv6 minimum.
// Firewall mode "off" asks for no tool, and the report path names a file that exists only if a
// test writes it.
Config BaseConfig(const fs::path& report) {
  Config cfg;
  cfg.MTU = 1433;
  cfg.QUICListenAddr = "0.0.0.0:4242";
  cfg.FirewallMode = "off";
  cfg.AgentCompatibilityReportPath = report.string();
  return cfg;
}

const std::vector<std::string> kMeshIPv6 = {"fd74:6176:656c::7"};

// Takes one host through three states in order: no device, a regular file in its place, then a
// real character device. The middle state shows that the name existing is not enough.
TEST(CapabilitiesTest, TunDeviceProbe) {
  FakeHost host;
  const Config cfg = BaseConfig(host.report());
  // No device, then a regular file of that name: nothing that needs the TUN device holds.
  for (bool regular_file : {false, true}) {
    SCOPED_TRACE(regular_file ? "regular file" : "missing");
    if (regular_file) {
      fs::create_directories(host.root() / "dev/net");
      testing::WriteFile(host.root() / "dev/net/tun", "");
    }
    auto c = CollectCapabilities(cfg, kMeshIPv6, host.Probes());
    EXPECT_FALSE(c.has_tun);
    // Joining the flags with || demands that all of them are false, though a failure does not show
    // which one was set.
    EXPECT_FALSE(c.can_manage_routes || c.supports_exit_node || c.supports_router_lan_exit);
    EXPECT_FALSE(c.supports_ipv6_overlay || c.supports_ipv6_routes || c.supports_ipv6_firewall ||
                 c.supports_ipv6_dns);
    EXPECT_EQ(c.capability_warning, "tun device unavailable");
  }
  // Clears the regular file left by the second pass, as mknod would otherwise fail on the existing
  // name.
  fs::remove(host.root() / "dev/net/tun");
  host.MakeTun();
  auto c = CollectCapabilities(cfg, kMeshIPv6, host.Probes());
  EXPECT_TRUE(c.has_tun);
  // Routes and exit support hold here with the firewall off and no tool added, so neither depends
  // on a firewall command.
  EXPECT_TRUE(c.can_manage_routes && c.supports_exit_node && c.supports_router_lan_exit);
  EXPECT_TRUE(c.supports_ipv6_overlay && c.supports_ipv6_routes && c.supports_ipv6_firewall);
  EXPECT_FALSE(c.supports_ipv6_dns);  // no magic-dns-addr
  EXPECT_EQ(c.capability_warning, "");
  EXPECT_EQ(c.exit_contract_version, "router-exit-client.v1");
  // Support is reported although BaseConfig sets no remote SSH field. Whether it is enabled is a
  // separate flag, tested further down.
  EXPECT_TRUE(c.supports_remote_ssh);
  EXPECT_FALSE(c.supports_quarantine || c.supports_multi_exit);
  EXPECT_EQ(c.os, "linux");
  EXPECT_EQ(c.runtime_mode, "host");
}

// Lockdown needs a host runtime, no container sign, the nftables mode and an nft command. When one
// is missing the reason names it, and just the "normal" mode stays eligible.
TEST(CapabilitiesTest, ExposureEligibility) {
  // An empty container_marker or cgroup leaves the fake host as FakeHost built it.
  struct Case {
    const char* name;
    std::string runtime_mode, firewall_mode;
    std::vector<std::string> tools;
    std::string container_marker;  // file made under the root
    std::string cgroup;
    bool lockdown;
    std::string reason;
    std::vector<std::string> modes;
    std::string warning;  // expected capability_warning (TUN present)
  };
  const std::vector<std::string> all = {"normal", "block_public_inbound", "strict_mesh_only"};
  const std::vector<std::string> normal = {"normal"};
  // " NFTables " passes because the mode is trimmed and compared without case, and "/KubePods/"
  // matches in mixed case too. The last row has both a foreign runtime mode and .dockerenv and
  // reports "host runtime required", so the runtime mode is judged before the markers. An empty
  // firewall mode lacks the profile but gives no tool warning, as no tool was asked for.
  const Case cases[] = {
      {"nftables with nft", "", " NFTables ", {"nft"}, "", "", true, "", all, ""},
      {"iptables with iptables",
       "host",
       "iptables",
       {"iptables"},
       "",
       "",
       false,
       "nftables firewall profile required",
       normal,
       ""},
      {"nftables without nft",
       "",
       "nftables",
       {"iptables"},
       "",
       "",
       false,
       "nft command unavailable or firewall not manageable",
       normal,
       "firewall tool unavailable"},
      {"off", "", "", {"nft"}, "", "", false, "nftables firewall profile required", normal, ""},
      {"dockerenv",
       "",
       "nftables",
       {"nft"},
       ".dockerenv",
       "",
       false,
       "containerized runtime cannot own host firewall",
       normal,
       ""},
      {"containerenv",
       "",
       "nftables",
       {"nft"},
       "run/.containerenv",
       "",
       false,
       "containerized runtime cannot own host firewall",
       normal,
       ""},
      {"kubepods cgroup",
       "",
       "nftables",
       {"nft"},
       "",
       "0::/KubePods/burstable/pod1\n",
       false,
       "containerized runtime cannot own host firewall",
       normal,
       ""},
      {"other runtime",
       "container",
       "nftables",
       {"nft"},
       ".dockerenv",
       "",
       false,
       "host runtime required",
       normal,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host for each row keeps a tool or marker of one row from changing the next.
    FakeHost host;
    host.MakeTun();
    for (const auto& t : c.tools) host.AddTool(t);
    if (!c.container_marker.empty()) {
      // A marker may sit in a subdirectory, as run/.containerenv does, so its parent is made
      // first. For .dockerenv the parent is the existing root, which create_directories accepts.
      fs::create_directories((host.root() / c.container_marker).parent_path());
      testing::WriteFile(host.root() / c.container_marker, "");
    }
    if (!c.cgroup.empty()) testing::WriteFile(host.root() / "proc/1/cgroup", c.cgroup);
    Config cfg = BaseConfig(host.report());
    cfg.AgentRuntimeMode = c.runtime_mode;
    cfg.FirewallMode = c.firewall_mode;
    auto caps = CollectCapabilities(cfg, kMeshIPv6, host.Probes());
    EXPECT_EQ(caps.supports_exposure_lockdown, c.lockdown);
    EXPECT_EQ(caps.exposure_ineligible_reason, c.reason);
    EXPECT_EQ(caps.exposure_eligible_modes, c.modes);
    EXPECT_EQ(caps.capability_warning, c.warning);
  }
}

// The IPv6 overlay needs an MTU that leaves 1280 bytes and a mesh address in the first assigned
// entry. TUN is present throughout, so the warnings come from these rules alone.
TEST(CapabilitiesTest, MeshIPv6Rules) {
  FakeHost host;
  host.MakeTun();
  const std::string no_ipv6 = "mesh ipv6 disabled: identity has no assigned mesh ipv6";
  struct Case {
    const char* name;
    int mtu;
    std::string listen;
    std::vector<std::string> assigned;
    std::string warning;
    bool overlay;
  };
  // With a QUIC listener 1400 becomes 1400 - 153 = 1247, and the required minimum is 1280 + 153 =
  // 1433. Without one nothing is subtracted, so 1200 stays 1200 and the minimum is 1280. An MTU of
  // 100 is refused as invalid, with no effective value worked out in the message. The last row
  // fails because a valid second entry does not make up for an empty first.
  const Case cases[] = {
      {"fits", 1433, "0.0.0.0:4242", {" fd74:6176:656c::7 "}, "", true},
      {"quic overhead",
       1400,
       "0.0.0.0:4242",
       {"fd74:6176:656c::7"},
       "mesh ipv6 disabled: effective tun mtu 1247 below 1280; configured mtu must be at least "
       "1433",
       false},
      {"no quic",
       1200,
       "",
       {"fd74:6176:656c::7"},
       "mesh ipv6 disabled: effective tun mtu 1200 below 1280; configured mtu must be at least "
       "1280",
       false},
      {"out of range",
       100,
       "0.0.0.0:4242",
       {"fd74:6176:656c::7"},
       "mesh ipv6 disabled: invalid mtu",
       false},
      {"empty list", 1433, "0.0.0.0:4242", {}, no_ipv6, false},
      {"empty text", 1433, "0.0.0.0:4242", {""}, no_ipv6, false},
      {"ipv4", 1433, "0.0.0.0:4242", {"100.64.0.7"}, no_ipv6, false},
      {"outside prefix", 1433, "0.0.0.0:4242", {"2001:db8::7"}, no_ipv6, false},
      {"only second entry", 1433, "0.0.0.0:4242", {"", "fd74:6176:656c::7"}, no_ipv6, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = BaseConfig(host.report());
    cfg.MTU = c.mtu;
    cfg.QUICListenAddr = c.listen;
    auto caps = CollectCapabilities(cfg, c.assigned, host.Probes());
    EXPECT_EQ(caps.capability_warning, c.warning);
    EXPECT_EQ(caps.supports_ipv6_overlay, c.overlay);
    // Routes and firewall follow the overlay in each row, even with the firewall mode "off".
    EXPECT_EQ(caps.supports_ipv6_routes, c.overlay);
    EXPECT_EQ(caps.supports_ipv6_firewall, c.overlay);
  }
  // DNS over IPv6 needs a mesh DNS address and the IPv6 switch on top of the overlay.
  Config cfg = BaseConfig(host.report());
  // The second and third rows each take away one condition; an address of blanks counts as none.
  for (auto [addr, on, want] : {std::tuple{"127.0.0.1:53", true, true},
                                {"  ", true, false},
                                {"127.0.0.1:53", false, false}}) {
    cfg.MagicDNSAddr = addr;
    cfg.MagicDNSIPv6 = on;
    EXPECT_EQ(CollectCapabilities(cfg, kMeshIPv6, host.Probes()).supports_ipv6_dns, want)
        << addr << " " << on;
  }
}

TEST(CapabilitiesTest, RemoteSSHNeedsAnAllowedUser) {
  FakeHost host;
  Config cfg = BaseConfig(host.report());
  cfg.RemoteSSHEnabled = true;
  // Entries that trim to nothing do not count as users, so this list is as good as empty. One real
  // name among blanks is enough below, and no TUN device is needed.
  cfg.RemoteSSHAllowedUsers = {" ", ""};
  EXPECT_FALSE(CollectCapabilities(cfg, {}, host.Probes()).remote_ssh_enabled);
  cfg.RemoteSSHAllowedUsers = {"", "alice"};
  EXPECT_TRUE(CollectCapabilities(cfg, {}, host.Probes()).remote_ssh_enabled);
  cfg.RemoteSSHEnabled = false;
  EXPECT_FALSE(CollectCapabilities(cfg, {}, host.Probes()).remote_ssh_enabled);
}

TEST(CapabilitiesTest, WarningsJoinInOrder) {
  FakeHost host;  // no TUN, no nft
  // " a " trims to "a" and is dropped as a repeat, so the three reasons read "a; b" in the
  // warning.
  testing::WriteFile(host.report(), R"({"ineligible_reasons": ["a", " a ", "b"]})");
  Config cfg = BaseConfig(host.report());
  cfg.FirewallMode = "nftables";
  auto caps = CollectCapabilities(cfg, {}, host.Probes());
  // No mesh address is assigned, yet no IPv6 warning appears: it is held back while the TUN device
  // is missing. Once the device exists, the same configuration reports it between the firewall and
  // installer parts.
  EXPECT_EQ(caps.capability_warning,
            "tun device unavailable; firewall tool unavailable; installer compatibility "
            "ineligible: a; b");
  host.MakeTun();
  caps = CollectCapabilities(cfg, {}, host.Probes());
  EXPECT_EQ(caps.capability_warning,
            "firewall tool unavailable; mesh ipv6 disabled: identity has no assigned mesh ipv6; "
            "installer compatibility ineligible: a; b");
}

TEST(CompatibilityReportTest, Normalisation) {
  testing::TempDir dir;
  const auto path = dir / "report.json";
  struct Case {
    const char* name;
    std::string file;
    std::string status;
    std::string summary;
  };
  // The status is derived when blank or absent: reasons give "ineligible", else warnings give
  // "degraded", else "supported". A given status is trimmed and lowercased. A blank warning still
  // degrades the status but has no text, so the summary falls back to the status. Reasons hide
  // warnings in the summary, and "Warnings" shows that keys match without case.
  const Case cases[] = {
      {"null document", "null", "supported", ""},
      {"blank warning", R"({"status": "", "warnings": ["  "]})", "degraded",
       "installer compatibility status: degraded"},
      {"repeated reasons", R"({"ineligible_reasons": ["a", " a ", "b"], "warnings": ["w"]})",
       "ineligible", "installer compatibility ineligible: a; b"},
      {"warnings", R"({"Warnings": ["x", "y", "x"]})", "degraded",
       "installer compatibility warnings: x; y"},
      {"status given", R"({"status": " Supported "})", "supported", ""},
      {"other status", R"({"status": "Experimental"})", "experimental",
       "installer compatibility status: experimental"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::WriteFile(path, c.file);
    // The padding checks that the loader trims the path before opening it.
    auto r = loadAgentCompatibilityReport(" " + path.string() + " ");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->contract_version, "agent-install-compatibility.v1");
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(agentCompatibilityWarning(r), c.summary);
  }
  // Unusable files give no report.
  for (std::string bad : {"{", "[1]", R"({"checked_at": 5})", R"({"checked_at": "yesterday"})",
                          R"({"systemd": "yes"})", R"({"runtime_paths": {}})"}) {
    // Broken JSON, a non-object document and a single field of the wrong type or format all reject
    // the whole report; the bad field is not just skipped.
    testing::WriteFile(path, bad);
    EXPECT_FALSE(loadAgentCompatibilityReport(path.string()).has_value()) << bad;
  }
  EXPECT_FALSE(loadAgentCompatibilityReport((dir / "missing.json").string()).has_value());
  EXPECT_EQ(agentCompatibilityWarning(std::nullopt), "");
}

TEST(CompatibilityReportTest, PathsFeaturesAndWireForm) {
  testing::TempDir dir;
  const auto path = dir / "report.json";
  // Five paths shrink to three: the second equals the first once trimmed, and the last is blank.
  // Four features shrink to two, since "NFT" and "nft" share an id after lowercasing and an empty
  // id is dropped.
  testing::WriteFile(path, R"({
    "contract_version": " v2 ", "checked_at": "2024-05-01T10:00:00.5Z",
    "install_profile": " Router ", "runtime_mode": "HOST", "os_id": " debian ",
    "router": {"ok": true, "product": " box "},
    "runtime_paths": [
      {"path": " /etc/tavelo ", "exists": true},
      {"path": "/etc/tavelo", "status": "present"},
      {"path": "/var/lib/x", "required": true},
      {"path": "/opt/y", "purpose": " cache "},
      {"path": "  "}],
    "features": [{"id": " NFT ", "label": " nftables "}, {"id": "nft"}, {"id": ""},
                 {"id": "tun", "status": " OK ", "reason": " r "}]})");
  auto r = loadAgentCompatibilityReport(path.string());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->contract_version, "v2");
  // Stops the test on a wrong size, because the lines below index the vector without a bounds
  // check.
  ASSERT_EQ(r->runtime_paths.size(), 3u);
  // A path without a status gets one from its flags: exists gives "present", required without
  // exists gives "missing_required", and neither gives "missing_optional".
  EXPECT_EQ(r->runtime_paths[0].status, "present");
  EXPECT_EQ(r->runtime_paths[1].status, "missing_required");
  EXPECT_EQ(r->runtime_paths[2].status, "missing_optional");
  EXPECT_EQ(r->runtime_paths[2].purpose, "cache");
  ASSERT_EQ(r->features.size(), 2u);
  EXPECT_EQ(r->features[0].id, "nft");
  EXPECT_EQ(r->features[0].status, "unknown");
  EXPECT_EQ(r->features[1].status, "ok");

  AgentCapabilities caps;
  caps.compatibility = r;
  // ordered_json keeps the keys as written, while plain json would sort them and make the
  // first-key and last-key checks below meaningless.
  auto j = nlohmann::ordered_json::parse(ToJson(caps));
  const auto& c = j["compatibility"];
  EXPECT_EQ(c["checked_at"], "2024-05-01T10:00:00.5Z");
  EXPECT_EQ(c["install_profile"], "router");
  EXPECT_EQ(c["runtime_mode"], "host");
  EXPECT_EQ(c["os_id"], "debian");
  // Comparing the dumped text fixes the key order too, and shows that a flag absent from the
  // report is written as false, unlike the empty warnings list, which is left out.
  EXPECT_EQ(c["router"].dump(), R"({"ok":true,"product":"box","supports_site_gateway":false})");
  EXPECT_FALSE(c.contains("warnings"));
  // The capability record's always-written keys and the zero time.
  EXPECT_EQ(j["remote_ssh_gateway_key_updated_at"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(j.contains("remote_ssh_port"));
  EXPECT_FALSE(j.contains("exposure_eligible_modes"));
  EXPECT_TRUE(j.contains("exit_node_dataplane_ready"));
  EXPECT_EQ(j.begin().key(), "runtime_mode");
  EXPECT_EQ((--j.end()).key(), "compatibility");
}

}  // namespace
}  // namespace tavelo::core
