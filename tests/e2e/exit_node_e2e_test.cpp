// Two real agents as an exit node (A) and its client (B): the coordinator double makes A the
// exit and B select it. A reaches an "internet" namespace over a second uplink; the internet
// has no route back to the mesh or to B's underlay, so B's traffic only comes back when A
// masquerades it. Checked on the kernel's and the wire's own terms: the server's view of the
// client address, the MSS on the SYN that reaches it (tcpdump), `ip route get` in B, the LAN
// route the coordinator serves, and that SIGTERM leaves both hosts' rules, tables, nft tables
// and forwarding switch as they were, while SIGKILL's leftovers are replaced on restart.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "testutil/mesh_agents.h"

namespace tavelo::testing {
namespace {

constexpr const char* kServer = "198.51.100.10";

class ExitNodeE2ETest : public MeshAgentsFixture {
 protected:
  void SetUp() override {
    MeshAgentsFixture::SetUp();
    const std::string id = std::to_string(::getpid());
    internet_ = "rti" + id;
    uplink_ = "rtxa" + id;
    Must({"ip", "netns", "add", internet_});
    Must({"ip", "-n", a_.netns, "link", "add", uplink_, "type", "veth", "peer", "name", "rtxi" + id,
          "netns", internet_});
    Must({"ip", "-n", a_.netns, "addr", "add", "172.31.0.1/24", "dev", uplink_});
    Must({"ip", "-n", a_.netns, "link", "set", uplink_, "up"});
    Must({"ip", "-n", a_.netns, "route", "add", "default", "via", "172.31.0.2"});
    Must({"ip", "-n", internet_, "link", "set", "lo", "up"});
    Must({"ip", "-n", internet_, "addr", "add", "172.31.0.2/24", "dev", "rtxi" + id});
    Must({"ip", "-n", internet_, "addr", "add", std::string(kServer) + "/32", "dev", "lo"});
    Must({"ip", "-n", internet_, "link", "set", "rtxi" + id, "up"});
    // B's physical path to everything is A's underlay address.
    Must({"ip", "-n", b_.netns, "route", "add", "default", "via", "10.77.0.1"});
    // A web server that answers with the address the connection came from.
    server_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{
            "ip", "netns", "exec", internet_, "python3", "-c",
            "import http.server as h\n"
            "class H(h.BaseHTTPRequestHandler):\n"
            "  def do_GET(s):\n"
            "    b = s.client_address[0].encode()\n"
            "    s.send_response(200); s.send_header('Content-Length', str(len(b)))\n"
            "    s.end_headers(); s.wfile.write(b)\n"
            "  def log_message(s, *a): pass\n"
            "h.HTTPServer(('198.51.100.10', 8080), H).serve_forever()\n"},
        tmp_.path() / "server.log");
    ASSERT_TRUE(WaitFor([&] {
      return InNs(internet_, {"ss", "-ltn", "sport = :8080"}).out.find("8080") != std::string::npos;
    }));
  }
  void TearDown() override {
    server_.reset();
    testing::Run({"ip", "netns", "del", internet_});
  }

  static void Must(const std::vector<std::string>& argv) {
    auto r = testing::Run(argv);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // What the router may change on a host, as text.
  struct HostState {
    std::string rules, table21601, table21602, nft_tables, forward;
    bool operator==(const HostState&) const = default;
  };
  static HostState State(const std::string& ns) {
    return {InNs(ns, {"ip", "rule"}).out, InNs(ns, {"ip", "route", "show", "table", "21601"}).out,
            InNs(ns, {"ip", "route", "show", "table", "21602"}).out,
            InNs(ns, {"nft", "list", "tables"}).out,
            InNs(ns, {"cat", "/proc/sys/net/ipv4/ip_forward"}).out};
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }

  // What the internet server saw as B's address, empty when B did not get through.
  std::string FetchFromB() {
    auto r = InNs(b_.netns, {"curl", "-s", "-m", "3", std::string("http://") + kServer + ":8080/"});
    return r.exit_code == 0 ? r.out : "";
  }
  std::string RouteDev(const std::string& ns, const std::string& dst) {
    auto r = InNs(ns, {"ip", "-j", "route", "get", dst});
    if (r.exit_code != 0) return "";
    auto j = nlohmann::json::parse(r.out);
    return j.empty() ? "" : j[0].value("dev", "");
  }
  // Stops an agent with `sig` and waits for it to end.
  static int Stop(std::unique_ptr<BackgroundProcess>& agent, int sig) {
    agent->Signal(sig);
    int status = agent->Wait(30s);
    return status;
  }

  std::string internet_, uplink_;
  std::unique_ptr<BackgroundProcess> server_;
};

TEST_F(ExitNodeE2ETest, ClientReachesTheInternetThroughTheExitAndSigtermRestoresBothHosts) {
  const HostState before_a = State(a_.netns), before_b = State(b_.netns);
  ASSERT_EQ(before_a.forward, "0\n");
  coord_.MakeExitNode("node-a", true);
  // A LAN host behind A, and one that would capture the coordinator: B installs the first and
  // refuses the second.
  coord_.ServeLANRoutes(R"([
    {"resource_id": "nas", "router_peer_id": "node-a", "router_peer_ip": "100.64.0.1",
     "destination": "192.168.77.5", "protocol": "any"},
    {"resource_id": "bad", "router_peer_id": "node-a", "router_peer_ip": "100.64.0.1",
     "destination": "10.77.0.1", "protocol": "any"}])");
  ASSERT_NO_FATAL_FAILURE(StartMesh());

  // The first beat of B comes before its peer list: the next one selects the gateway.
  ASSERT_TRUE(WaitFor([&] { return !FetchFromB().empty(); }, 75s)) << "A:\n"
                                                                   << agent_a_->Output() << "\nB:\n"
                                                                   << agent_b_->Output();
  // Masqueraded: the server sees A's uplink address, not B's mesh address.
  EXPECT_EQ(FetchFromB(), "172.31.0.1");

  // The kernel only ever lowers an MSS: B's SYN (TUN MTU 1280) passes as it is, the server's
  // SYN-ACK (MTU 1500) reaches B through the TUN clamped to 1300.
  auto dump = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{"ip", "netns", "exec", b_.netns, "tcpdump", "-l", "-n", "-v", "-c",
                               "1", "-i", b_.tun,
                               "tcp[tcpflags] & tcp-syn != 0 and tcp[tcpflags] & tcp-ack != 0 "
                               "and src port 8080"},
      tmp_.path() / "tcpdump.log");
  ASSERT_TRUE(WaitFor([&] { return dump->Output().find("listening on") != std::string::npos; }));
  EXPECT_EQ(FetchFromB(), "172.31.0.1");
  ASSERT_TRUE(WaitFor([&] { return dump->Output().find("mss ") != std::string::npos; }))
      << dump->Output();
  EXPECT_NE(dump->Output().find("mss 1300"), std::string::npos) << dump->Output();
  EXPECT_NE(dump->Output().find("198.51.100.10.8080 > 100.64.0.2."), std::string::npos)
      << dump->Output();
  dump.reset();

  // The kernel's answer in B: the internet through the TUN, the coordinator and A's
  // endpoint on the underlay, the host's DNS server kept on the physical path by a host
  // route, the LAN host through the TUN.
  EXPECT_EQ(RouteDev(b_.netns, kServer), b_.tun);
  EXPECT_EQ(RouteDev(b_.netns, "10.77.0.1"), "tqvb" + std::to_string(::getpid()));
  EXPECT_EQ(RouteDev(b_.netns, "192.168.77.5"), b_.tun);
  const std::string main_b = InNs(b_.netns, {"ip", "route", "show", "table", "main"}).out;
  for (const auto& ns_ip : {std::string("10.255.255.53")}) {
    if (ReadFile("/etc/resolv.conf").find("nameserver " + ns_ip) != std::string::npos) {
      EXPECT_NE(main_b.find(ns_ip + " via 10.77.0.1"), std::string::npos) << main_b;
    }
  }
  EXPECT_NE(InNs(b_.netns, {"nft", "list", "tables"}).out.find("ip6 tavelo_shield"),
            std::string::npos);
  // Refused on every tick, written once.
  EXPECT_EQ(Count(agent_b_->Output(), "lan route 10.77.0.1/32 refused"), 1u) << agent_b_->Output();
  EXPECT_EQ(InNs(a_.netns, {"cat", "/proc/sys/net/ipv4/ip_forward"}).out, "1\n");

  EXPECT_EQ(Stop(agent_b_, SIGTERM), 0);
  EXPECT_EQ(Stop(agent_a_, SIGTERM), 0);
  EXPECT_EQ(State(a_.netns), before_a);
  EXPECT_EQ(State(b_.netns), before_b);
}

TEST_F(ExitNodeE2ETest, LeftoversOfAKilledAgentAreReplacedOnRestart) {
  const HostState before_a = State(a_.netns), before_b = State(b_.netns);
  coord_.MakeExitNode("node-a", true);
  ASSERT_NO_FATAL_FAILURE(StartMesh());
  ASSERT_TRUE(WaitFor([&] { return !FetchFromB().empty(); }, 75s)) << agent_b_->Output();
  Stop(agent_b_, SIGKILL);
  Stop(agent_a_, SIGKILL);
  // A crash undoes nothing.
  EXPECT_EQ(Count(State(b_.netns).rules, "lookup 21601"), 1u);
  EXPECT_NE(State(a_.netns).nft_tables.find("tavelo_nat"), std::string::npos);

  ASSERT_NO_FATAL_FAILURE(StartMesh());
  ASSERT_TRUE(WaitFor([&] { return !FetchFromB().empty(); }, 75s)) << agent_b_->Output();
  EXPECT_EQ(FetchFromB(), "172.31.0.1");
  const HostState b = State(b_.netns), a = State(a_.netns);
  EXPECT_EQ(Count(b.rules, "lookup 21601"), 1u) << b.rules;
  EXPECT_EQ(Count(b.rules, "suppress_prefixlength 0"), 1u) << b.rules;
  EXPECT_EQ(Count(b.table21601, "default"), 1u) << b.table21601;
  EXPECT_EQ(Count(a.nft_tables, "tavelo_nat"), 1u) << a.nft_tables;
  EXPECT_EQ(Count(a.nft_tables, "tavelo_filter"), 1u) << a.nft_tables;

  EXPECT_EQ(Stop(agent_b_, SIGTERM), 0);
  EXPECT_EQ(Stop(agent_a_, SIGTERM), 0);
  const HostState after_a = State(a_.netns), after_b = State(b_.netns);
  EXPECT_EQ(after_b, before_b);
  EXPECT_EQ(after_a.rules, before_a.rules);
  EXPECT_EQ(after_a.nft_tables, before_a.nft_tables);
  // Nothing is persisted: the restarted agent found forwarding on (left by the killed one)
  // and restores that.
  EXPECT_EQ(after_a.forward, "1\n");
}

}  // namespace
}  // namespace tavelo::testing
