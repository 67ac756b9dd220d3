// Strict exposure mode and the agent's own DNS forwarding: the strict table must keep the
// explicit upstream of `magic-dns-upstreams` (and the synced forwarders) reachable on the
// public interface, as start-up wires its DNS survival source, while another DNS server out
// there is cut off. Two namespaces: the host, and the outside with two DNS servers.
#include <gtest/gtest.h>

#include "access/exposure_runtime.h"
#include "access/host_fixtures.h"
#include "dns/dns_upstreams.h"
#include "testutil/testutil.h"

namespace tavelo::dns {
namespace {

using access::testfx::NetNs;
using access::testfx::Sh;
namespace tt = tavelo::testing;

// A synced forwarder the running mesh DNS published.
class Forwarders : public access::dnsForwarderSource {
 public:
  std::vector<std::string> dnsForwarderTargetHosts() const override { return {"10.78.0.4"}; }
};

TEST(DnsExposureNetns, StrictModeKeepsTheExplicitUpstreamAndForwardersReachable) {
  NetNs host, outside;
  const std::string id = access::testfx::UniqueName("");
  const std::string pub = "bp" + id, out = "bo" + id;
  Sh("ip link add " + pub + " netns " + host.name() + " type veth peer name " + out + " netns " +
     outside.name());
  Sh("ip -n " + host.name() + " addr add 10.78.0.1/24 dev " + pub + " && ip -n " + host.name() +
     " link set " + pub + " up");
  Sh("ip -n " + outside.name() + " link set " + out + " up");
  tt::TempDir tmp;
  std::vector<std::unique_ptr<tt::BackgroundProcess>> servers;
  for (std::string ip : {"10.78.0.2", "10.78.0.3", "10.78.0.4"}) {
    Sh("ip -n " + outside.name() + " addr add " + ip + "/24 dev " + out);
    servers.push_back(std::make_unique<tt::BackgroundProcess>(
        std::vector<std::string>{"ip", "netns", "exec", outside.name(), "dnsmasq", "--no-daemon",
                                 "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                                 "--bind-interfaces", "--listen-address=" + ip,
                                 "--address=/example.test/192.0.2.55",
                                 "--pid-file=" + (tmp / (ip + ".pid")).string()},
        tmp / (ip + ".log")));
  }
  const auto answers = [&](const std::string& server) {
    auto r = host.Exec({"dig", "+short", "+time=1", "+tries=1", "@" + server, "example.test"});
    return r.out == "192.0.2.55\n";
  };
  ASSERT_TRUE(tt::WaitFor([&] { return answers("10.78.0.2") && answers("10.78.0.3"); }));

  core::Config cfg;
  cfg.Interface = pub;
  cfg.TunName = "bm" + id;
  cfg.MagicDNSUpstreams = "10.78.0.2:53";
  access::meshDNSView view;
  view.publish(std::make_shared<Forwarders>());
  access::exposureSurvivalSources src;
  src.resolvConfs = {};
  src.dnsHosts = [&] { return dnsExposureForwarderHosts(cfg.MagicDNSUpstreams, view); };
  access::exposureRuntime rt(cfg, nullptr, src,
                             std::make_shared<access::testfx::NsRunner>(host.name()), [] {
                               return access::exposureLockdown{true, ""};
                             });
  auto r = rt.ApplyConfig({}, "strict_mesh_only", "exit-1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(answers("10.78.0.2")) << "the explicit upstream";
  EXPECT_TRUE(answers("10.78.0.4")) << "the synced forwarder";
  EXPECT_FALSE(answers("10.78.0.3")) << "any other server is cut off";
  ASSERT_TRUE(rt.ApplyConfig({}, "normal", "exit-1"));
}

}  // namespace
}  // namespace tavelo::dns
