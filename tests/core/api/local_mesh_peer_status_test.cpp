/*
 * Checks the JSON status that a local process can ask the agent for, calling the handler directly
 * with requests made up by Serve. The handler refuses a wrong method with 405 and a peer outside
 * loopback with 403 before it builds an answer from the configuration, the identity values and an
 * optional router reading. A fixed clock and reading make the full answer comparable. Two helpers,
 * for the router section and the coordinator id, are also tested on their own.
 */
#include "core/api/local_mesh_peer_status.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/build_info.h"

namespace tavelo::core {
namespace {

// The path is filled in for completeness; the handler is called directly, so no routing takes
// place.
base::BufferedResponse Serve(const base::HttpHandler& h, std::string method, std::string remote) {
  base::HttpRequest r;
  r.method = std::move(method);
  r.path = r.target = std::string(localMeshPeerStatusPath);
  r.remote_addr = std::move(remote);
  base::BufferedResponse w;
  h(w, r);
  return w;
}

Config StatusConfig() {
  Config cfg;
  // The blanks around the URL are deliberate: the answer has to carry it trimmed.
  cfg.CoordinatorURL = " https://coord.example.com:8443/api ";
  cfg.TunName = "tavelo0";
  cfg.MTU = 1433;
  return cfg;
}

TEST(LocalMeshPeerStatusTest, MethodAndPeerChecks) {
  auto h = handleLocalMeshPeerStatus(StatusConfig(), {.local_id = "node-1"});
  // Each request comes from loopback, so only the method can be at fault. HEAD is refused like the
  // others, and "get" fails because methods are case-sensitive.
  for (const char* method : {"POST", "HEAD", "get", "PUT"}) {
    auto w = Serve(h, method, "127.0.0.1:4000");
    EXPECT_EQ(w.status(), 405) << method;
    EXPECT_EQ(w.headers().Get("Allow"), "GET");
    EXPECT_EQ(w.body(), "method not allowed\n");
    EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8");
  }
  // Stricter than IsLoopbackRemote, which accepts localhost and an empty peer: here the peer must
  // parse as a loopback IP address.
  for (const char* remote : {"192.0.2.7:4000", "[fe80::1%eth0]:1", "localhost:80", "", "junk"}) {
    auto w = Serve(h, "GET", remote);
    EXPECT_EQ(w.status(), 403) << remote;
    EXPECT_EQ(w.body(), "local mesh peer status is only available from loopback\n");
  }
  for (const char* remote :
       {"127.0.0.1:4000", "[::1]:4000", "127.3.2.1:1", "[::ffff:127.0.0.1]:9", " 127.0.0.1 "}) {
    EXPECT_EQ(Serve(h, "GET", remote).status(), 200) << remote;
  }
}

TEST(LocalMeshPeerStatusTest, AnswerFields) {
  // These milliseconds are 10:00:00.250 UTC on 1 May 2024. The answer drops the trailing zero and
  // ends in .25Z.
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1714557600250));
  // The empty state is reported as "disabled" even though enabled is true. The blanks around the
  // gateway values survive in the active_exit_ fields but are trimmed inside active_exits, so the
  // expected text below holds both forms.
  RouterLANExitReading reading{.enabled = true,
                               .state = "",
                               .reason = " waiting ",
                               .policy_version = 7,
                               .policy_hash = "h1",
                               .gateway_id = " gw-1 ",
                               .gateway_ip = " 100.64.0.9 "};
  auto h = handleLocalMeshPeerStatus(StatusConfig(),
                                     {.local_id = " node-1 ",
                                      .local_mesh_ip = "100.64.0.7",
                                      .local_mesh_ipv6 = "",
                                      .router = [reading] { return std::optional(reading); },
                                      .now = [t] { return t; }});
  auto w = Serve(h, "GET", "[::1]:4000");
  ASSERT_EQ(w.status(), 200);
  EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
  ASSERT_TRUE(w.body().ends_with("}\n"));
  // ordered_json keeps the keys in the order they were written, which lets the test compare that
  // order. mesh_ipv6 is missing from the list because its value is empty.
  const auto j = nlohmann::ordered_json::parse(w.body());
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"contract_version", "peer_id", "coordinator_url",
                                            "coordinator_id", "mesh_ipv4", "mesh_interface",
                                            "online", "enrolled", "capabilities", "router_lan_exit",
                                            "agent_version", "updated_at"}));
  EXPECT_EQ(j["contract_version"], "site-gateway.mesh-peer-status.v1");
  EXPECT_EQ(j["peer_id"], "node-1");
  EXPECT_EQ(j["coordinator_url"], "https://coord.example.com:8443/api");
  EXPECT_EQ(j["coordinator_id"], "mesh-coord-example-com");
  EXPECT_EQ(j["online"], true);
  EXPECT_EQ(j["agent_version"], build_info::Version);
  EXPECT_EQ(j["updated_at"], "2024-05-01T10:00:00.25Z");
  EXPECT_EQ(j["router_lan_exit"].dump(),
            R"({"supported":true,"ready":true,"state":"disabled","reason":"waiting",)"
            R"("active_policy_version":7,"active_policy_hash":"h1","active_exit_peer_id":" gw-1 ",)"
            R"("active_exit_mesh_ipv4":" 100.64.0.9 ","active_exits":[{"peer_id":"gw-1",)"
            R"("mesh_ipv4":"100.64.0.9"}]})");
  EXPECT_EQ(j["capabilities"]["runtime_mode"], "host");
}

TEST(LocalMeshPeerStatusTest, WithoutRouterOrEnrollment) {
  Config cfg;
  auto h = handleLocalMeshPeerStatus(cfg, {});
  const auto j = nlohmann::json::parse(Serve(h, "GET", "127.0.0.1:1").body());
  // Plain nlohmann::json sorts keys, so this text does not show the order in which the handler
  // wrote them.
  EXPECT_EQ(j["router_lan_exit"].dump(), R"({"ready":false,"state":"disabled","supported":true})");
  EXPECT_EQ(j["online"], false);
  EXPECT_EQ(j["enrolled"], false);
  // Values that are not known are left out altogether, not sent as null or empty strings.
  for (const char* absent :
       {"peer_id", "coordinator_url", "coordinator_id", "mesh_ipv4", "mesh_ipv6", "mesh_interface"})
    EXPECT_FALSE(j.contains(absent)) << absent;
}

TEST(LocalMeshPeerStatusTest, RouterGatewayList) {
  RouterLANExitReading r{.state = " active ",
                         .gateway_id = "gw-1",
                         .gateway_ip = "100.64.0.9",
                         .gateways = {{"gw-2", "100.64.0.10"}, {"gw-3", "100.64.0.11"}}};
  auto s = localRouterLANExitStatus(r);
  EXPECT_EQ(s.state, "active");
  ASSERT_EQ(s.active_exits.size(), 2u);  // the list wins over the single gateway
  EXPECT_EQ(s.active_exits[1].peer_id, "gw-3");
  // Without the list the single gateway would be used, but its blank address leaves nothing to
  // report even though gateway_id is still set.
  r.gateways.clear();
  r.gateway_ip = "  ";
  EXPECT_TRUE(localRouterLANExitStatus(r).active_exits.empty());
}

TEST(LocalMeshPeerStatusTest, CoordinatorID) {
  // Only the host counts; scheme, port and path are dropped. It is lowercased and each run of
  // other characters becomes one dash, so 2001:db8::1 turns into mesh-2001-db8-1. The ü is two
  // bytes in UTF-8 and still gives a single dash. When nothing usable remains the result is empty,
  // without a bare prefix.
  const std::pair<const char*, const char*> cases[] = {
      {"https://192.0.2.10:8443/v1", "mesh-192-0-2-10"},
      {"https://[2001:db8::1]/", "mesh-2001-db8-1"},
      {"coord.Example.com", "mesh-coord-example-com"},
      {"https://Coord--X.example", "mesh-coord-x-example"},
      {" ::: ", ""},
      {"", ""},
      {"https://bücher.example", "mesh-b-cher-example"},
  };
  for (auto [url, want] : cases) EXPECT_EQ(localMeshPeerCoordinatorID(url), want) << url;
}

}  // namespace
}  // namespace tavelo::core
