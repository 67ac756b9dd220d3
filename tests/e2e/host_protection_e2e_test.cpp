// The built agent in firewall mode "nftables" on hosts where nftables cannot work: nft not on
// its search path, or no CAP_NET_ADMIN. Start-up warns, carries on in mode "off", and ends
// later for its own reason (no serving settings). Each run is fenced in a network namespace
// and a mount namespace with a private /etc/fail2ban, so a wrong outcome changes nothing on
// the machine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "testutil/testutil.h"

namespace tavelo {
namespace {

class HostProtectionE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::WriteFile(home_ / "identity.json",
                       R"({"id":"node-1","name":"n1","mesh_ip":"100.64.0.1",)"
                       R"("mesh_ipv6":"fd74:6176:656c::1","dns_name":"n1.tavelo.mesh",)"
                       R"("e2e_public_key":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=",)"
                       R"("e2e_private_key":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=",)"
                       R"("token":"node-token"})");
    ns_ = "tvfwe" + std::to_string(::getpid());
    testing::Run({"ip", "netns", "add", ns_});
  }
  void TearDown() override { testing::Run({"ip", "netns", "del", ns_}); }

  // The agent's log lines; `wrap` comes before the agent on the command line.
  std::vector<nlohmann::json> RunAgent(const std::vector<std::string>& wrap,
                                       const std::string& path) {
    std::vector<std::string> argv{
        "ip", "netns",   "exec",
        ns_,  "unshare", "-m",
        "sh", "-c",      "mount -t tmpfs none /etc/fail2ban && exec \"$@\"",
        "sh"};
    argv.insert(argv.end(), wrap.begin(), wrap.end());
    argv.insert(argv.end(),
                {testing::BuiltProgram("src/tavelo-agent").string(), "--remote-ssh-enabled=false",
                 "--firewall-mode=nftables", "--quic-listen=", "--magic-dns-addr=",
                 "--magic-dns-doh-addr=", "--trust-mesh-ca=false"});
    testing::RunOptions opts;
    opts.env = {{"HOME", home_.path().string()},
                {"PATH", path},
                {"TAVELO_AGENT_COORDINATOR_URL", "https://c.example"},
                {"TAVELO_AGENT_IDENTITY", (home_ / "identity.json").string()}};
    opts.unset_env = {"XDG_CONFIG_HOME", "TAVELO_AGENT_MTU", "TAVELO_AGENT_INSECURE_HTTP"};
    auto r = testing::Run(argv, opts);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    std::vector<nlohmann::json> lines;
    for (size_t at = 0; at < r.out.size();) {
      const size_t nl = r.out.find('\n', at);
      lines.push_back(nlohmann::json::parse(r.out.substr(at, nl - at)));
      at = nl == std::string::npos ? r.out.size() : nl + 1;
    }
    return lines;
  }

  static void ExpectDegraded(const std::vector<nlohmann::json>& lines, const std::string& cause,
                             const std::string& last = "tls_required") {
    std::vector<std::string> msgs, fatal;
    nlohmann::json degraded;
    for (const auto& l : lines) {
      msgs.push_back(l["msg"]);
      if (l["msg"] == "firewall_bootstrap_degraded") degraded = l;
      if (l["level"] == "fatal") fatal.push_back(l["msg"]);
    }
    ASSERT_FALSE(degraded.is_null()) << nlohmann::json(msgs).dump();
    EXPECT_EQ(degraded["level"], "warn");
    EXPECT_EQ(degraded["mode"], "nftables");
    const std::string error = degraded["error"];
    EXPECT_TRUE(
        error.starts_with("host firewall protection unavailable: failed to initialize "
                          "base table: dry-run validation failed: "))
        << error;
    EXPECT_NE(error.find(cause), std::string::npos) << error;
    // Start-up went on and ended for its own reason; tasks started before it (the ACL sync,
    // discovery, relays) may log their failed fetches around that line.
    EXPECT_EQ(fatal, std::vector<std::string>{last}) << nlohmann::json(msgs).dump();
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "firewall_bootstrap_error"), 0);
  }

  testing::TempDir home_;
  std::string ns_;
};

TEST_F(HostProtectionE2E, DegradesWithoutNftOnThePath) {
  ExpectDegraded(RunAgent({}, "/usr/bin:/bin"),
                 "exec: \"nft\": executable file not found in $PATH");
}

TEST_F(HostProtectionE2E, DegradesWithoutNetAdmin) {
  ExpectDegraded(RunAgent({"capsh", "--drop=cap_net_admin", "--", "-c", "exec \"$0\" \"$@\""},
                          "/usr/sbin:/usr/bin:/sbin:/bin"),
                 "Operation not permitted",
                 // Past the firewall, the TUN device needs the capability too.
                 "tun_error");
}

}  // namespace
}  // namespace tavelo
