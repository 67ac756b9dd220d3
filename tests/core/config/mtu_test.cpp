#include "core/config/mtu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil/log_capture.h"

namespace tavelo::core {
namespace {

Config WithMTU(int mtu, bool quic) {
  Config c;
  c.MTU = mtu;
  if (quic) c.QUICListenAddr = "0.0.0.0:4242";
  return c;
}

TEST(MTUTest, ArithmeticTable) {
  struct Case {
    int mtu;
    bool quic;
    const char* tun;    // number or error text
    const char* codec;  // number or error text
    bool overlay;
    int initial;
  };
  const Case cases[] = {
      {1433, true, "1280", "1345", true, 1433},
      {1432, true, "1279", "1344", false, 1432},
      {1500, true, "1347", "1412", true, 1452},
      {1400, true, "1247", "1312", false, 1400},
      {729, true, "576", "641", false, 1200},
      {728, true, "mtu too small after quic overhead", "640", false, 1200},
      {1433, false, "1433", "1433", true, 1433},
      {1280, false, "1280", "1280", true, 1280},
      {1200, false, "1200", "1200", false, 1200},
      {576, false, "576", "576", false, 1200},
      {575, false, "mtu is out of range", "mtu is out of range", false, 1200},
      {9000, true, "8847", "8912", true, 1452},
      {9001, true, "mtu is out of range", "mtu is out of range", false, 1452},
      {9001, false, "mtu is out of range", "mtu is out of range", false, 1452},
  };
  auto text = [](const Result<int>& r) { return r ? std::to_string(*r) : r.error().message(); };
  for (const auto& c : cases) {
    Config cfg = WithMTU(c.mtu, c.quic);
    SCOPED_TRACE(std::to_string(c.mtu) + (c.quic ? " quic" : ""));
    EXPECT_EQ(text(EffectiveTunMTU(cfg)), c.tun);
    EXPECT_EQ(text(EffectiveCodecMTU(cfg)), c.codec);
    auto overlay = SupportsIPv6Overlay(cfg);
    EXPECT_EQ(overlay ? overlay->supported : false, c.overlay);
    if (overlay) EXPECT_EQ(std::to_string(overlay->tun_mtu), c.tun);
    EXPECT_EQ(QUICInitialPacketSize(cfg), c.initial);
    EXPECT_EQ(RequiredConfiguredMTUForIPv6Overlay(cfg), c.quic ? 1433 : 1280);
  }
}

// The fields of a log line as the agent writes them, in the order they are passed.
std::string Rendered(const base::LogFields& fields) {
  testing::LogCapture log;
  log.Info("line", fields);
  const auto line = log.Find("line");
  std::string out;
  for (const auto& f : fields) out += (out.empty() ? "" : " ") + f.key + "=" + line[f.key].dump();
  return out;
}

TEST(MTUTest, DatagramPlanTable) {
  struct Case {
    const char* name;
    int mtu;
    const char* listen;
    const char* peer;
    const char* mesh_ipv6;
    const char* ready;
    const char* kept_ipv6;
    const char* dropped;  // "" when kept
  };
  const Case cases[] = {
      {"default with listener", 1433, "0.0.0.0:4242", "", "fd7a::1",
       "tun_mtu=1280 codec_mtu=1345 max_payload=1343 underlay_mtu=1433 transport_overhead=88 "
       "payload_overhead=65",
       "fd7a::1", ""},
      {"static peer only counts as QUIC", 1433, "", "192.0.2.1:4242", " fd7a::2\t",
       "tun_mtu=1280 codec_mtu=1345 max_payload=1343 underlay_mtu=1433 transport_overhead=88 "
       "payload_overhead=65",
       "fd7a::2", ""},
      {"low MTU with QUIC drops IPv6", 1400, "0.0.0.0:4242", "", "fd7a::1",
       "tun_mtu=1247 codec_mtu=1312 max_payload=1310 underlay_mtu=1400 transport_overhead=88 "
       "payload_overhead=65",
       "",
       "mesh_ipv6=\"fd7a::1\" tun_mtu=1247 required_tun_mtu=1280 configured_mtu=1400 "
       "required_configured_mtu=1433"},
      {"without QUIC the MTU is the TUN MTU", 1280, "", "", "fd7a::1",
       "tun_mtu=1280 codec_mtu=1280 max_payload=1278", "fd7a::1", ""},
      {"low MTU without QUIC drops IPv6", 1200, "", "", "fd7a::1",
       "tun_mtu=1200 codec_mtu=1200 max_payload=1198", "",
       "mesh_ipv6=\"fd7a::1\" tun_mtu=1200 required_tun_mtu=1280 configured_mtu=1200 "
       "required_configured_mtu=1280"},
      {"blank address dropped even with room", 1500, "0.0.0.0:4242", "", "   ",
       "tun_mtu=1347 codec_mtu=1412 max_payload=1410 underlay_mtu=1500 transport_overhead=88 "
       "payload_overhead=65",
       "",
       "mesh_ipv6=\"   \" tun_mtu=1347 required_tun_mtu=1280 configured_mtu=1500 "
       "required_configured_mtu=1433"},
      {"no address, nothing dropped", 1200, "", "", "",
       "tun_mtu=1200 codec_mtu=1200 max_payload=1198", "", ""},
      {"out of range falls back to the default's MTUs", 100, "", "", "",
       "tun_mtu=1280 codec_mtu=1345 max_payload=1343", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.MTU = c.mtu;
    cfg.QUICListenAddr = c.listen;
    cfg.QUICPeerAddr = c.peer;
    const DatagramMTUPlan plan = PlanDatagramMTU(cfg, c.mesh_ipv6);
    EXPECT_EQ(Rendered(plan.datagram_ready), c.ready);
    EXPECT_TRUE(std::string(c.ready).starts_with("tun_mtu=" + std::to_string(plan.tun_mtu) +
                                                 " codec_mtu=" + std::to_string(plan.codec_mtu) +
                                                 " "));
    EXPECT_EQ(plan.mesh_ipv6, c.kept_ipv6);
    EXPECT_EQ(plan.mesh_ipv6_dropped ? Rendered(*plan.mesh_ipv6_dropped) : "", c.dropped);
  }
}

TEST(MTUTest, QUICByListenerOrStaticPeer) {
  Config c = WithMTU(1433, false);
  EXPECT_FALSE(UsesQUICTransport(c));
  c.QUICPeerAddr = "192.0.2.1:4242";
  EXPECT_TRUE(UsesQUICTransport(c));
  EXPECT_EQ(EffectiveTunMTU(c), 1280);
}

// A record that passes every agent rule.
Config AgentValid() {
  Config c = WithMTU(1433, true);
  c.CoordinatorURL = "https://c.example";
  c.MagicDNSAddr = "127.0.0.1:53";
  c.MagicDNSTTL = 30;
  c.MagicDNSRefresh = 30;
  return c;
}

TEST(MTUTest, AgentRules) {
  struct Case {
    std::function<void(Config&)> edit;
    const char* err;  // nullptr: passes
  };
  const Case cases[] = {
      {[](Config&) {}, nullptr},
      {[](Config& c) { c.MTU = 728; }, "mtu too small after quic overhead"},
      {[](Config& c) { c.MTU = 100; }, "mtu is out of range"},
      {[](Config& c) {
         c.Interface = "eth0";
         c.XDPACLInterface = "eth0";
       },
       "xdp acl interface conflicts with af_xdp interface"},
      {[](Config& c) { c.XDPACLInterface = "eth0"; }, nullptr},
      {[](Config& c) {
         c.MeshCACert = "ca.pem";
         c.MeshCert = "cert.pem";
       },
       nullptr},
      {[](Config& c) {
         c.MeshCACert = "ca.pem";
         c.MeshCert = "cert.pem";
         c.CoordinatorURL = "";
       },
       "quic requires mesh ca cert, mesh cert, and mesh key (or a coordinator URL to obtain them "
       "during enrollment)"},
      {[](Config& c) {
         c.MeshCACert = "ca.pem";
         c.MeshCert = "cert.pem";
         c.MeshKey = "key.pem";
         c.CoordinatorURL = "";
       },
       nullptr},
      {[](Config& c) {
         c.QUICListenAddr = "";
         c.CoordinatorURL = "";
       },
       nullptr},
      {[](Config& c) { c.MagicDNSTTL = 0; }, "magic dns ttl is invalid"},
      {[](Config& c) { c.MagicDNSRefresh = -1; }, "magic dns refresh is invalid"},
      {[](Config& c) {
         c.MagicDNSAddr = "";
         c.MagicDNSTTL = 0;
         c.MagicDNSRefresh = 0;
       },
       nullptr},
      {[](Config& c) { c.MagicDNSAddr = "localhost:domain"; }, nullptr},  // a service name
      {[](Config& c) { c.MagicDNSAddr = "[::1]:5353"; }, nullptr},
      {[](Config& c) { c.MagicDNSAddr = ":53"; }, nullptr},
      {[](Config& c) { c.MagicDNSAddr = "127.0.0.1"; },
       "magic dns addr invalid: address 127.0.0.1: missing port in address"},
      {[](Config& c) { c.MagicDNSAddr = "127.0.0.1:70000"; },
       "magic dns addr invalid: address 70000: invalid port"},
      {[](Config& c) { c.MagicDNSAddr = "127.0.0.1:nosuchservice"; },
       "magic dns addr invalid: lookup udp/nosuchservice: unknown port"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    Config c = AgentValid();
    cases[i].edit(c);
    auto r = validateAgentConfig(c);
    if (cases[i].err == nullptr) {
      EXPECT_TRUE(r) << "case " << i << ": " << (r ? "" : r.error().message());
    } else {
      ASSERT_FALSE(r) << "case " << i;
      EXPECT_EQ(r.error().message(), cases[i].err) << "case " << i;
    }
  }
}

TEST(MTUTest, RuntimeMode) {
  for (const char* ok : {"", "   ", " Host ", "HOST", "host"}) {
    EXPECT_EQ(normalizeAgentRuntimeMode(ok), std::string("host")) << "[" << ok << "]";
    Config c;
    c.AgentRuntimeMode = ok;
    testing::LogCapture log;
    ASSERT_TRUE(applyAgentRuntimeMode(c, &log));
    EXPECT_EQ(c.AgentRuntimeMode, "host");
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"agent_runtime_host_enabled"});
    EXPECT_TRUE(applyAgentRuntimeMode(c, nullptr));
  }
  Config c;
  c.AgentRuntimeMode = "container";
  testing::LogCapture log;
  auto r = applyAgentRuntimeMode(c, &log);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "agent runtime mode must be host");
  EXPECT_EQ(c.AgentRuntimeMode, "container");
  EXPECT_TRUE(log.Messages().empty());
}

}  // namespace
}  // namespace tavelo::core
