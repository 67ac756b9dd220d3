// The exposure table's effect on real traffic. Three namespaces: the host, the outside on
// its public interface (two IPv4 addresses, one of them a survival address, and IPv6), and a
// mesh peer on its mesh interface.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "access/exposure_runtime.h"
#include "access/host_fixtures.h"

namespace tavelo::access {
namespace {

using testfx::NetNs;
using testfx::Sh;
namespace tt = tavelo::testing;

constexpr const char* kServer = R"(
import socket, sys, threading
def echo(c):
    with c:
        for d in iter(lambda: c.recv(100), b''):
            c.sendall(d)
def serve(s):
    while True:
        threading.Thread(target=echo, args=(s.accept()[0],), daemon=True).start()
for a in sys.argv[1:]:
    s = socket.socket(socket.AF_INET6 if ':' in a else socket.AF_INET)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((a, 8080))
    s.listen()
    threading.Thread(target=serve, args=(s,), daemon=True).start()
print('ready', flush=True)
threading.Event().wait()
)";

// Exit 0 when a new connection to argv[1]:8080 echoes within a second.
constexpr const char* kClient = R"(
import socket, sys
s = socket.create_connection((sys.argv[1], 8080), timeout=1)
s.sendall(b'x')
sys.exit(0 if s.recv(1) == b'x' else 1)
)";

// One connection made at once, used again once argv[2] exists.
constexpr const char* kLongClient = R"(
import os, socket, sys, time
s = socket.create_connection((sys.argv[1], 8080), timeout=5)
s.sendall(b'a'); assert s.recv(1) == b'a'
print('first', flush=True)
end = time.time() + 30
while not os.path.exists(sys.argv[2]) and time.time() < end:
    time.sleep(0.05)
s.sendall(b'b'); assert s.recv(1) == b'b'
print('second', flush=True)
)";

class ExposureNetns : public ::testing::Test {
 protected:
  NetNs host, outside, mesh;
  std::string id = testfx::UniqueName("");
  std::string pub = "tp" + id, out = "to" + id, msh = "tm" + id, peer = "tq" + id;
  tt::TempDir tmp;
  std::vector<std::unique_ptr<tt::BackgroundProcess>> servers;
  std::unique_ptr<exposureRuntime> rt;

  void SetUp() override {
    Sh("ip link add " + pub + " netns " + host.name() + " type veth peer name " + out + " netns " +
       outside.name());
    Sh("ip link add " + msh + " netns " + host.name() + " type veth peer name " + peer + " netns " +
       mesh.name());
    Sh("ip -n " + host.name() + " addr add 10.77.0.1/24 dev " + pub + " && ip -n " + host.name() +
       " addr add fd77::1/64 dev " + pub + " nodad && ip -n " + host.name() + " link set " + pub +
       " up && ip -n " + host.name() + " addr add 100.64.77.1/24 dev " + msh + " && ip -n " +
       host.name() + " link set " + msh + " up");
    Sh("ip -n " + outside.name() + " addr add 10.77.0.2/24 dev " + out + " && ip -n " +
       outside.name() + " addr add 10.77.0.3/24 dev " + out + " && ip -n " + outside.name() +
       " addr add fd77::2/64 dev " + out + " nodad && ip -n " + outside.name() + " link set " +
       out + " up");
    Sh("ip -n " + mesh.name() + " addr add 100.64.77.2/24 dev " + peer + " && ip -n " +
       mesh.name() + " link set " + peer + " up");
    Serve(host, {"::"});  // both families
    Serve(outside, {"10.77.0.2", "10.77.0.3", "fd77::2"});
    Serve(mesh, {"100.64.77.2"});

    core::Config cfg;
    cfg.Interface = pub;
    cfg.TunName = msh;
    cfg.CoordinatorURL = "https://10.77.0.2:8080";  // the survival addresses
    cfg.RelayAddrs = "[fd77::2]:8080";
    exposureSurvivalSources src;
    src.resolvConfs = {};
    rt = std::make_unique<exposureRuntime>(cfg, nullptr, src,
                                           std::make_shared<testfx::NsRunner>(host.name()), [] {
                                             return exposureLockdown{true, ""};
                                           });
  }

  void Serve(const NetNs& ns, std::vector<std::string> addrs) {
    std::vector<std::string> argv{"ip", "netns", "exec", ns.name(), "python3", "-c", kServer};
    argv.insert(argv.end(), addrs.begin(), addrs.end());
    auto log = tmp / ("server" + std::to_string(servers.size()));
    servers.push_back(std::make_unique<tt::BackgroundProcess>(argv, log));
    auto* p = servers.back().get();
    ASSERT_TRUE(tt::WaitFor([&] { return p->Output().find("ready") != std::string::npos; }))
        << p->Output();
  }

  static bool Connects(const NetNs& from, const std::string& addr) {
    return from.Exec({"python3", "-c", kClient, addr}).exit_code == 0;
  }
};

TEST_F(ExposureNetns, BlockDropsNewInboundOnlyOnThePublicInterface) {
  // The kernel tracks connections in a namespace only once a rule there needs it; a flow
  // opened before that is picked up as new. A host's firewall has tracking on long before.
  Sh("printf 'table inet ct_on { chain c { type filter hook input priority 0; ct state "
     "invalid counter; }; }' | ip netns exec " +
     host.name() + " nft -f -");
  ASSERT_TRUE(Connects(outside, "10.77.0.1"));
  const auto go = tmp / "go";
  tt::BackgroundProcess established({"ip", "netns", "exec", outside.name(), "python3", "-c",
                                     kLongClient, "10.77.0.1", go.string()},
                                    tmp / "long.log");
  ASSERT_TRUE(tt::WaitFor([&] { return established.Output().find("first") != std::string::npos; }))
      << established.Output();

  auto r = rt->ApplyConfig({}, "block_public_inbound", "");
  ASSERT_TRUE(r) << r.error().message();
  tt::WriteFile(go, "");
  EXPECT_EQ(established.Wait(std::chrono::seconds(30)), 0) << established.Output();

  EXPECT_FALSE(Connects(outside, "10.77.0.1"));
  EXPECT_FALSE(Connects(outside, "fd77::1"));
  EXPECT_TRUE(Connects(mesh, "100.64.77.1"));
  EXPECT_TRUE(Connects(host, "10.77.0.3"));  // outbound and its replies still pass
  // IPv6 needs neighbour discovery through the table: resolve the neighbour afresh.
  Sh("ip -n " + host.name() + " -6 neigh flush dev " + pub);
  EXPECT_TRUE(Connects(host, "fd77::2"));

  auto listed = host.Exec({"nft", "-j", "list", "table", "inet", "tavelo_exposure"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  int chains = 0;
  const auto j = nlohmann::json::parse(listed.out);
  for (const auto& item : j["nftables"]) {
    if (!item.contains("chain")) continue;
    ++chains;
    EXPECT_EQ(item["chain"]["name"], "input_public");
    EXPECT_EQ(item["chain"]["prio"], -120);
    EXPECT_EQ(item["chain"]["policy"], "accept");
  }
  EXPECT_EQ(chains, 1);
}

TEST_F(ExposureNetns, StrictReachesOnlySurvivalAddressesAndTheMesh) {
  auto r = rt->ApplyConfig({}, "strict_mesh_only", "exit-1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(rt->Status("").State, "active");
  EXPECT_TRUE(Connects(host, "10.77.0.2"));
  EXPECT_FALSE(Connects(host, "10.77.0.3"));
  EXPECT_TRUE(Connects(host, "100.64.77.2"));
  EXPECT_TRUE(Connects(mesh, "100.64.77.1"));
  EXPECT_FALSE(Connects(outside, "10.77.0.1"));
  // An IPv6 survival address, its neighbour resolved afresh through both chains.
  Sh("ip -n " + host.name() + " -6 neigh flush dev " + pub);
  EXPECT_TRUE(Connects(host, "fd77::2"));
  EXPECT_FALSE(Connects(outside, "fd77::1"));

  // Back to normal: the table goes and everything passes again.
  ASSERT_TRUE(rt->ApplyConfig({}, "normal", "exit-1"));
  EXPECT_NE(host.Exec({"nft", "list", "table", "inet", "tavelo_exposure"}).exit_code, 0);
  EXPECT_TRUE(Connects(host, "10.77.0.3"));
  EXPECT_TRUE(Connects(outside, "10.77.0.1"));
}

}  // namespace
}  // namespace tavelo::access
