// AF_XDP through the whole agent: agent A takes the frames of a veth end in its namespace
// (copy mode), whose far end sits in a namespace of its own standing in for the LAN. An ICMP
// echo injected there with an AF_PACKET socket, carrying A's mesh source, crosses the mesh to
// agent B; B's reply comes back through A's receive path and leaves the interface as a frame
// addressed to `peer-mac`. Also the health route, SIGTERM's detach, and a bad `iface`.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/net/ip_addr.h"
#include "dataplane/afxdp/xd_veth.h"
#include "testutil/mesh_agents.h"
#include "testutil/testutil.h"

namespace tavelo {
namespace {

using namespace std::chrono_literals;
using dataplane::afxdp::testing::EthFrame;
using dataplane::afxdp::testing::Mac;
using dataplane::afxdp::testing::XdVeth;
using testing::Event;
using testing::InNs;
using testing::WaitFor;

uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
  if (n % 2) sum += uint32_t(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

// An ICMP echo request, checksums filled in.
std::vector<uint8_t> IcmpEcho(const std::string& src, const std::string& dst, uint16_t id) {
  std::vector<uint8_t> p(20 + 8 + 16, 0);
  p[0] = 0x45;
  p[2] = 0;
  p[3] = uint8_t(p.size());
  p[8] = 64;
  p[9] = 1;
  auto s = *base::IPAddr::Parse(src), d = *base::IPAddr::Parse(dst);
  std::copy(s.bytes().begin(), s.bytes().begin() + 4, p.begin() + 12);
  std::copy(d.bytes().begin(), d.bytes().begin() + 4, p.begin() + 16);
  uint16_t c = Checksum(p.data(), 20);
  p[10] = uint8_t(c >> 8);
  p[11] = uint8_t(c);
  uint8_t* icmp = p.data() + 20;
  icmp[0] = 8;  // echo request
  icmp[4] = uint8_t(id >> 8);
  icmp[5] = uint8_t(id);
  icmp[7] = 1;  // sequence
  for (int i = 0; i < 16; ++i) icmp[8 + i] = uint8_t('x' + i % 3);
  c = Checksum(icmp, 24);
  icmp[2] = uint8_t(c >> 8);
  icmp[3] = uint8_t(c);
  return p;
}

class AfxdpE2ETest : public testing::MeshAgentsFixture {
 protected:
  void SetUp() override {
    MeshAgentsFixture::SetUp();
    const std::string id = std::to_string(::getpid());
    lan_ns_ = "xdh" + id;
    near_ = "xdva" + id;
    far_ = "xdvb" + id;
    ASSERT_EQ(testing::Run({"ip", "netns", "add", lan_ns_}).exit_code, 0);
    ASSERT_EQ(testing::Run({"ip", "link", "add", near_, "netns", a_.netns, "type", "veth", "peer",
                            "name", far_, "netns", lan_ns_, "address", "02:00:00:00:0b:01"})
                  .exit_code,
              0);
    InNs(a_.netns, {"ip", "link", "set", near_, "address", "02:00:00:00:0a:01"});
    InNs(a_.netns, {"ip", "link", "set", near_, "up"});
    // No IPv6 neighbour traffic from the LAN end: only the test's frames arrive.
    InNs(lan_ns_, {"sysctl", "-w", "net.ipv6.conf." + far_ + ".disable_ipv6=1"});
    InNs(lan_ns_, {"ip", "link", "set", far_, "up"});
  }
  void TearDown() override { testing::Run({"ip", "netns", "del", lan_ns_}); }

  std::vector<std::string> AfxdpFlags() const {
    return {"--iface=" + near_, "--peer-mac=02:00:00:00:0b:01", "--queue=0", "--metrics-public"};
  }

  // A raw socket on the LAN end.
  base::UniqueFd LanSocket() const {
    base::UniqueFd fd;
    XdVeth::RunIn(lan_ns_, [&] {
      fd.reset(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL)));
      ASSERT_TRUE(fd.valid());
      sockaddr_ll sll{};
      sll.sll_family = AF_PACKET;
      sll.sll_protocol = htons(ETH_P_ALL);
      sll.sll_ifindex = int(::if_nametoindex(far_.c_str()));
      ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sll), sizeof(sll)), 0);
    });
    return fd;
  }

  std::string Status(const std::string& path) const {
    return InNs(a_.netns, {"curl", "-s", "--max-time", "5", "-o", "/dev/null", "-w", "%{http_code}",
                           "http://127.0.0.1:18081" + path})
        .out;
  }

  // A metric's value from A's "/metrics", -1 when it is not there.
  double Metric(const std::string& name) const {
    auto text = InNs(a_.netns, {"curl", "-s", "http://127.0.0.1:18081/metrics"}).out;
    auto at = text.find("\n" + name + " ");
    if (at == std::string::npos) return -1;
    return std::atof(text.c_str() + at + name.size() + 2);
  }

  bool NearHasXdp() const {
    return InNs(a_.netns, {"ip", "link", "show", near_}).out.find("xdp") != std::string::npos;
  }

  static constexpr Mac kNear = {0x02, 0, 0, 0, 0x0a, 0x01};
  static constexpr Mac kFar = {0x02, 0, 0, 0, 0x0b, 0x01};
  std::string lan_ns_, near_, far_;
};

TEST_F(AfxdpE2ETest, EchoFromTheLanCrossesTheMeshAndTheReplyLeavesToPeerMac) {
  ASSERT_NO_FATAL_FAILURE(StartMesh(AfxdpFlags()));
  EXPECT_TRUE(NearHasXdp());
  ASSERT_TRUE(WaitFor([&] { return Status("/healthz/af_xdp") == "200"; }, 10s))
      << agent_a_->Output();
  EXPECT_EQ(Status("/healthz"), "200");

  // Echo requests from the LAN, as A's mesh address, to B; B's kernel answers through the
  // mesh, and A puts the answer out on the LAN as a frame to peer-mac.
  auto lan = LanSocket();
  const uint16_t id = uint16_t(::getpid());
  auto echo = IcmpEcho(a_.mesh_ip, b_.mesh_ip, id);
  std::optional<std::vector<uint8_t>> reply;
  for (int attempt = 0; attempt < 10 && !reply; ++attempt) {
    XdVeth::SendFrame(lan.get(), EthFrame(kNear, kFar, 0x0800, echo));
    reply = XdVeth::CatchFrame(
        lan.get(),
        [&](const std::vector<uint8_t>& f) {
          return f.size() >= 14 + 28 && f[12] == 0x08 && f[13] == 0x00 && f[14 + 9] == 1 &&
                 f[14 + 20] == 0 && (f[14 + 24] << 8 | f[14 + 25]) == id;
        },
        1s);
  }
  ASSERT_TRUE(reply) << "no echo reply left the interface\nA:\n"
                     << agent_a_->Output() << "\nB:\n"
                     << agent_b_->Output();
  const auto& f = *reply;
  EXPECT_TRUE(std::equal(kFar.begin(), kFar.end(), f.begin())) << "not addressed to peer-mac";
  EXPECT_TRUE(std::equal(kNear.begin(), kNear.end(), f.begin() + 6));
  auto addr = [&](size_t at) {
    return base::IPAddr::V4({f[at], f[at + 1], f[at + 2], f[at + 3]}).ToString();
  };
  EXPECT_EQ(addr(14 + 12), b_.mesh_ip);
  EXPECT_EQ(addr(14 + 16), a_.mesh_ip);

  // An ARP frame is dropped and counted, never an error.
  EXPECT_TRUE(WaitFor([&] { return Metric("tavelo_af_xdp_ready") == 1; }, 10s));
  const double drops = Metric("tavelo_af_xdp_drops_total");
  ASSERT_GE(drops, 0);
  XdVeth::SendFrame(lan.get(), EthFrame(kNear, kFar, 0x0806, std::vector<uint8_t>(28, 1)));
  EXPECT_TRUE(WaitFor([&] { return Metric("tavelo_af_xdp_drops_total") > drops; }, 10s));
  EXPECT_FALSE(Event(agent_a_->Output(), "af_xdp_receive_error").has_value());

  agent_a_->Signal(SIGTERM);
  ASSERT_EQ(agent_a_->Wait(30s), 0) << agent_a_->Output();
  auto closed = Event(agent_a_->Output(), "af_xdp_consumer_closed");
  ASSERT_TRUE(closed) << agent_a_->Output();
  EXPECT_EQ((*closed)["interface"], near_);
  EXPECT_FALSE(NearHasXdp()) << InNs(a_.netns, {"ip", "link", "show", near_}).out;
}

TEST_F(AfxdpE2ETest, HealthTurnsNotReadyWhenTheSocketIsGone) {
  agent_a_ = StartAgent(a_, AfxdpFlags());
  ASSERT_TRUE(WaitFor([&] { return Status("/healthz/af_xdp") == "200"; }, 30s))
      << agent_a_->Output();
  // The interface goes, and with it the socket's binding: polls fail from then on.
  ASSERT_EQ(InNs(lan_ns_, {"ip", "link", "del", far_}).exit_code, 0);
  ASSERT_TRUE(WaitFor([&] { return Status("/healthz/af_xdp") == "503"; }, 15s))
      << agent_a_->Output();
  auto body = InNs(a_.netns, {"curl", "-s", "http://127.0.0.1:18081/healthz"}).out;
  EXPECT_NE(body.find("af_xdp_not_ready"), std::string::npos) << body;
  auto err = Event(agent_a_->Output(), "af_xdp_receive_error");
  ASSERT_TRUE(err);
  EXPECT_EQ((*err)["interface"], near_);
  EXPECT_EQ((*err)["queue_id"], 0);
  EXPECT_TRUE(WaitFor([&] { return Metric("tavelo_af_xdp_ready") == 0; }, 10s));
  EXPECT_GE(Metric("tavelo_af_xdp_rx_errors_total"), 1);
}

TEST_F(AfxdpE2ETest, BadInterfaceEndsStartUp) {
  auto agent = StartAgent(a_, {"--iface=xdnosuch0"});
  EXPECT_EQ(agent->Wait(30s), 1) << agent->Output();
  auto fatal = Event(agent->Output(), "af_xdp_validation_error");
  ASSERT_TRUE(fatal) << agent->Output();
  EXPECT_EQ((*fatal)["error"], "link lookup: link not found");
  EXPECT_EQ((*fatal)["level"], "fatal");
}

}  // namespace
}  // namespace tavelo
