#include "core/config/config_validation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tavelo::core {
namespace {

using namespace std::chrono_literals;

// A record that passes every check for every service.
Config Valid() {
  Config c;
  c.ListenAddr = "127.0.0.1:8081";
  c.CoordinatorURL = "https://coordinator.example";
  c.MTU = 1433;
  c.QUICListenAddr = "0.0.0.0:4242";
  c.FirewallMode = "off";
  c.RelayRateLimit = 1000;
  c.RelayRateBurst = 200;
  c.RelayMaxConns = 10000;
  c.BootstrapTokenTTL = 24h;
  c.FirewallPoll = 10s;
  c.MagicDNSAddr = "127.0.0.1:53";
  c.MagicDNSDoHAddr = "127.0.0.1:8853";
  c.ACMEHTTPAddr = "0.0.0.0:80";
  c.IdentityPath = "/etc/tavelo/identity.json";
  return c;
}

std::string Message(const Config& c, std::string_view service) {
  auto r = Validate(c, service);
  if (r) return "";
  const std::string prefix = "configuration validation failed:\n  - ";
  const std::string& m = r.error().message();
  EXPECT_EQ(m.rfind(prefix, 0), 0u) << m;
  return m.substr(prefix.size());
}

TEST(ConfigValidationTest, ValidRecordPassesForEveryService) {
  for (const char* s : {"agent", "coordinator", "relay", "ingress", "dashboard", "other"})
    EXPECT_TRUE(Validate(Valid(), s)) << s;
}

// Each check alone, with its exact message.
TEST(ConfigValidationTest, EveryCheckAndItsMessage) {
  struct Case {
    int check;
    const char* service;
    std::function<void(Config&)> edit;
    std::string message;
  };
  const std::string quic_peer_id =
      "QUICPeerAddr is set but QUICPeerID is empty \u2014 static peer mode requires the expected "
      "peer node ID (Finding 3 deep audit). Set QUICPeerID or migrate to dynamic peer discovery.";
  const Case cases[] = {
      {1, "agent", [](Config& c) { c.ListenAddr = ""; }, "listen address is required"},
      {2, "agent", [](Config& c) { c.ListenAddr = ":8081"; }, "invalid listen address: :8081"},
      {2, "agent", [](Config& c) { c.ListenAddr = "host:80x"; },
       "invalid listen address: host:80x"},
      {3, "agent", [](Config& c) { c.CoordinatorURL = ""; },
       "agent requires coordinator URL (set via --coordinator-url or "
       "TAVELO_AGENT_COORDINATOR_URL)"},
      {3, "ingress", [](Config& c) { c.CoordinatorURL = ""; },
       "ingress requires coordinator URL (set via --coordinator-url or "
       "TAVELO_INGRESS_COORDINATOR_URL)"},
      {4, "agent", [](Config& c) { c.CoordinatorURL = "ftp://c.example"; },
       "invalid coordinator URL format: ftp://c.example (must be http:// or https:// with valid "
       "host)"},
      {4, "relay", [](Config& c) { c.CoordinatorURL = "https://c.example:99999"; },
       "invalid coordinator URL format: https://c.example:99999 (must be http:// or https:// with "
       "valid host)"},
      {5, "agent", [](Config& c) { c.MTU = 575; }, "MTU must be between 576 and 9000, got 575"},
      {5, "agent", [](Config& c) { c.MTU = 9001; }, "MTU must be between 576 and 9000, got 9001"},
      {6, "agent", [](Config& c) { c.QUICListenAddr = "4242"; },
       "invalid QUIC listen address: 4242"},
      {7, "agent", [](Config& c) { c.QUICPublicAddr = "x:"; }, "invalid QUIC public address: x:"},
      {8, "agent", [](Config& c) { c.TLSCert = "c.pem"; },
       "both tls-cert and tls-key must be provided together"},
      {8, "agent", [](Config& c) { c.TLSKey = "k.pem"; },
       "both tls-cert and tls-key must be provided together"},
      {9, "coordinator", [](Config& c) { c.MeshCACert = "ca.pem"; },
       "mesh-ca-key is required when mesh-ca-cert is provided"},
      {10, "coordinator", [](Config& c) { c.MeshCAKey = "ca.key"; },
       "mesh-ca-cert is required when mesh-ca-key is provided"},
      {11, "agent", [](Config& c) { c.FirewallMode = "NFTABLES"; },
       "invalid firewall mode: NFTABLES (must be off, iptables, or nftables)"},
      {12, "relay", [](Config& c) { c.RelayRateLimit = 0; }, "relay rate limit must be positive"},
      {13, "relay", [](Config& c) { c.RelayRateBurst = 0; }, "relay rate burst must be positive"},
      {14, "relay", [](Config& c) { c.RelayMaxConns = 0; },
       "relay max connections must be at least 1"},
      {15, "coordinator", [](Config& c) { c.RelayRateLimit = -1; },
       "rate limit cannot be negative"},
      {16, "coordinator", [](Config& c) { c.RelayRateBurst = -1; },
       "rate burst cannot be negative"},
      {17, "coordinator", [](Config& c) { c.RelayMaxConns = -1; },
       "max connections cannot be negative"},
      {18, "agent", [](Config& c) { c.BootstrapTokenTTL = -1ns; },
       "bootstrap token TTL cannot be negative"},
      {19, "agent", [](Config& c) { c.FirewallPoll = -1s; },
       "firewall poll interval cannot be negative"},
      {20, "agent",
       [](Config& c) {
         c.QUICPeerAddr = "peer";
         c.QUICPeerID = "node-1";
       },
       "invalid QUIC peer address: peer"},
      {21, "agent",
       [](Config& c) {
         c.QUICPeerAddr = "192.0.2.1:4242";
         c.QUICPeerID = " \t ";
       },
       quic_peer_id},
      {22, "agent", [](Config& c) { c.MagicDNSAddr = "127.0.0.1"; },
       "invalid MagicDNS address: 127.0.0.1"},
      {23, "agent", [](Config& c) { c.MagicDNSDoHAddr = "0.0.0.0:8853"; },
       "invalid MagicDNS DoH address: 0.0.0.0:8853 (must be loopback host:port, e.g. "
       "127.0.0.1:8853)"},
      {24, "agent", [](Config& c) { c.MagicDNSUpstreams = "9.9.9.9:53, ,  1.1.1.1 "; },
       "invalid MagicDNS upstream: 1.1.1.1 (must be host:port)"},
      {25, "agent", [](Config& c) { c.ACMEHTTPAddr = "[::]"; }, "invalid ACME HTTP address: [::]"},
      {26, "agent", [](Config& c) { c.ManagementHTTPSListen = "x"; },
       "invalid management HTTPS address: x"},
      {27, "agent", [](Config& c) { c.ManagementHTTPRedirectListen = "x"; },
       "invalid management HTTP address: x"},
      {28, "agent", [](Config& c) { c.RateLimitRPM = -5; },
       "rate limit RPM cannot be negative: -5"},
      {29, "agent", [](Config& c) { c.RateLimitBurst = -6; },
       "rate limit burst cannot be negative: -6"},
      {30, "agent", [](Config& c) { c.RateLimitAuthRPM = -7; },
       "auth rate limit RPM cannot be negative: -7"},
      {31, "agent", [](Config& c) { c.RateLimitAuthBurst = -8; },
       "auth rate limit burst cannot be negative: -8"},
      {32, "agent", [](Config& c) { c.ACMEDomains = "a.example"; },
       "ACME email is required when ACME domains are specified"},
      {33, "dashboard", [](Config& c) { c.ListenAddr = "0.0.0.0:3000"; },
       "dashboard must bind to a loopback address; publish it through tavelo-ingress"},
      {34, "dashboard", [](Config& c) { c.ManagementPublicHost = "dash.example"; },
       "dashboard native management gateway has been removed; publish dashboard through "
       "tavelo-ingress"},
      {35, "dashboard", [](Config& c) { c.ACMEEmail = "ops@example.com"; },
       "dashboard ACME is not supported; TLS must terminate at tavelo-ingress"},
      {36, "agent", [](Config& c) { c.BootstrapTokenTTL = 168h + 1s; },
       "bootstrap token TTL should not exceed 7 days (168h)"},
      {37, "agent", [](Config& c) { c.IdentityPath = ""; },
       "agent requires either enrollment token or existing identity"},
      {38, "agent", [](Config& c) { c.AgentRuntimeMode = "   "; },
       "agent runtime mode must be host"},
      {38, "agent", [](Config& c) { c.AgentRuntimeMode = "container"; },
       "agent runtime mode must be host"},
  };
  for (const auto& c : cases) {
    Config cfg = Valid();
    c.edit(cfg);
    EXPECT_EQ(Message(cfg, c.service), c.message) << "check " << c.check;
  }
}

// The same settings pass where a check does not apply or the edge is allowed.
TEST(ConfigValidationTest, EdgesThatPass) {
  struct Case {
    const char* service;
    std::function<void(Config&)> edit;
  };
  const Case cases[] = {
      {"agent", [](Config& c) { c.ListenAddr = "0.0.0.0:8081"; }},
      {"agent", [](Config& c) { c.ListenAddr = "localhost:99999"; }},  // no port range here
      {"agent", [](Config& c) { c.ListenAddr = "[::1]:53"; }},
      {"agent", [](Config& c) { c.CoordinatorURL = "HTTPS://c.example"; }},
      {"agent", [](Config& c) { c.CoordinatorURL = "https://c.example:"; }},  // empty port
      {"agent", [](Config& c) { c.CoordinatorURL = "http://c.example:65535/x?y#z"; }},
      {"coordinator", [](Config& c) { c.CoordinatorURL = "not a url"; }},
      {"relay", [](Config& c) { c.CoordinatorURL = ""; }},
      {"agent", [](Config& c) { c.MTU = 576; }},
      {"agent", [](Config& c) { c.MTU = 9000; }},
      {"agent", [](Config& c) { c.FirewallMode = ""; }},
      {"agent", [](Config& c) { c.FirewallMode = "iptables"; }},
      {"agent", [](Config& c) { c.MeshCACert = "ca.pem"; }},  // coordinator only
      {"agent", [](Config& c) { c.RelayRateLimit = -1; }},    // relay and coordinator only
      {"agent", [](Config& c) { c.MagicDNSDoHAddr = "localhost:8853"; }},
      {"agent", [](Config& c) { c.MagicDNSDoHAddr = "[::1]:8853"; }},
      {"agent", [](Config& c) { c.MagicDNSDoHAddr = " 127.0.0.2:8853 "; }},
      {"agent", [](Config& c) { c.MagicDNSDoHAddr = "   "; }},
      {"agent", [](Config& c) { c.MagicDNSUpstreams = " , "; }},
      {"agent", [](Config& c) { c.MagicDNSUpstreams = "[2606:4700::1111]:53,dns.example:853"; }},
      {"agent", [](Config& c) { c.BootstrapTokenTTL = 168h; }},
      {"agent", [](Config& c) { c.AgentRuntimeMode = " HOST "; }},
      {"agent",
       [](Config& c) {
         c.IdentityPath = "";
         c.EnrollmentToken = "tok";
       }},
      {"dashboard", [](Config& c) { c.ListenAddr = "localhost:3000"; }},
      {"relay", [](Config& c) { c.IdentityPath = ""; }},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    Config cfg = Valid();
    cases[i].edit(cfg);
    auto r = Validate(cfg, cases[i].service);
    EXPECT_TRUE(r) << "case " << i << ": " << (r ? "" : r.error().message());
  }
}

TEST(ConfigValidationTest, ReportsEveryFailureInOrder) {
  Config c = Valid();
  c.QUICPeerAddr = "nope";  // checks 20 and 21 both fire
  c.MTU = 100;
  c.RateLimitRPM = -1;
  auto r = Validate(c, "agent");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "configuration validation failed:\n"
            "  - MTU must be between 576 and 9000, got 100\n"
            "  - invalid QUIC peer address: nope\n"
            "  - QUICPeerAddr is set but QUICPeerID is empty \u2014 static peer mode requires the "
            "expected peer node ID (Finding 3 deep audit). Set QUICPeerID or migrate to dynamic "
            "peer discovery.\n"
            "  - rate limit RPM cannot be negative: -1");
}

TEST(ConfigValidationTest, CoordinatorURLEchoHidesUserInfo) {
  Config c = Valid();
  c.CoordinatorURL = "ftp://admin:hunter2@c.example/path";
  std::string m = Message(c, "agent");
  EXPECT_EQ(m,
            "invalid coordinator URL format: ftp://c.example/path (must be http:// or https:// "
            "with valid host)");
  c.CoordinatorURL = "https://admin:hunter2@c.example:0/";
  EXPECT_EQ(Message(c, "agent").find("hunter2"), std::string::npos);
}

TEST(ConfigValidationTest, Predicates) {
  const std::pair<const char*, bool> addrs[] = {
      {"0.0.0.0:8081", true}, {"[::1]:53", true}, {"a:b:1", true},    {":8081", false},
      {"host", false},        {"host:", false},   {"host:8a", false}, {"", false},
  };
  for (auto [in, want] : addrs) EXPECT_EQ(isValidAddr(in), want) << in;

  const std::pair<const char*, bool> urls[] = {
      {"https://c.example", true},
      {"HtTp://c.example/x", true},
      {"https://c.example:1", true},
      {"https://c.example:65535", true},
      {"https://c.example:0", false},
      {"https://c.example:65536", false},
      {"https://c.example:99999", false},
      {"ftp://c.example", false},
      {"https://", false},
      {"c.example", false},
      {"", false},
      {"https://a b", false},
      {"https://[::1]:443", true},
      {"https://u:p@c.example", true},
      {"https://c.example:8x", false},
      {"https://%zz", false},
  };
  for (auto [in, want] : urls) EXPECT_EQ(isValidURL(in), want) << in;

  const std::pair<const char*, bool> upstreams[] = {
      {"1.1.1.1:53", true}, {" [::1]:53 ", true}, {"dns.example:853", true},
      {"1.1.1.1", false},   {":53", false},       {"host:", false},
      {"a:b:53", false},    {"host: 53", true},  // the port is trimmed
  };
  for (auto [in, want] : upstreams) EXPECT_EQ(isValidDNSUpstream(in), want) << in;

  const std::pair<const char*, bool> hosts[] = {
      {"localhost", true},   {"LocalHost", true}, {"127.9.9.9", true},
      {"::1", true},         {"[::1]", true},     {"::ffff:127.0.0.1", true},
      {" 127.0.0.1 ", true}, {"0.0.0.0", false},  {"example.com", false},
      {"", false},
  };
  for (auto [in, want] : hosts) EXPECT_EQ(isLoopbackDNSHost(in), want) << in;

  const std::pair<const char*, bool> loop_addrs[] = {
      {"127.0.0.1:3000", true}, {"[::1]:3000", true},
      {"localhost:1", true},    {"::1:3000", true},  // by the fallback rule
      {"0.0.0.0:3000", false},  {"localhost", false},
  };
  for (auto [in, want] : loop_addrs) EXPECT_EQ(isLoopbackAddr(in), want) << in;
}

}  // namespace
}  // namespace tavelo::core
