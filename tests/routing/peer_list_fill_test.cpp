/*
 * Fills a peer registry from the coordinator's list through the real client, with a scripted
 * coordinator answering the requests. A good reply replaces the directory whole and returns a
 * count; a failed one returns the error, logs it and leaves the directory as it was. The scripted
 * replies are used in order, so a test lists the good reply first and then the one it wants to
 * follow it.
 */
#include "routing/peer_list_fill.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testutil/coordinator_double.h"
#include "testutil/log_capture.h"

namespace tavelo::routing {
namespace {

using testing::CoordinatorDouble;
using ::testing::ElementsAre;
using testing::LogCapture;
using ::testing::UnorderedElementsAre;

// Creates a client for the scripted coordinator and hands its ownership to the caller. The token
// "tok" is the one the tests later look for in the Authorization header.
std::unique_ptr<control::Client> ClientFor(const CoordinatorDouble& coord) {
  auto c = control::Client::Create(coord.url(), "tok");
  EXPECT_TRUE(c) << c.error().message();
  return std::move(*c);
}

// The entries cover the special cases: n2 has two mesh addresses, one with blanks around it, n3
// has null for its endpoints, and n4 has an empty key.
constexpr const char* kPeers = R"([
  {"id": "n2", "name": "two", "mesh_ip": " 100.64.0.2 ", "mesh_ipv6": "fd74:6176:656c::2",
   "dns_name": "two.tavelo.mesh", "last_seen": "2026-12-17T08:00:00Z", "status": "online",
   "endpoints": ["192.0.2.2:4242"], "e2e_public_key": "k2",
   "selected_exit_node_id": "n9", "router_lan_exit_node_ids": ["gw-1"]},
  {"id": "n3", "name": "three", "mesh_ip": "100.64.0.3", "dns_name": "", "last_seen":
   "2026-12-17T08:00:00Z", "status": "offline", "endpoints": null, "e2e_public_key": "k3"},
  {"id": "n4", "name": "nokey", "mesh_ip": "100.64.0.4", "dns_name": "", "last_seen":
   "2026-12-17T08:00:00Z", "status": "", "endpoints": [], "e2e_public_key": ""}
])";

TEST(PeerListFillTest, FillsTheRegistryFromThePeerList) {
  CoordinatorDouble coord;
  coord.Script("GET", "/v1/peers", {{.body = kPeers}, {.body = "[]"}});
  auto client = ClientFor(coord);
  PeerRegistry reg;
  LogCapture log;

  auto n = fillRegistryFromPeers({}, *client, reg, log);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(reg.PublicKeyForIP("100.64.0.2"), "k2");
  EXPECT_EQ(reg.PublicKeyForIP("fd74:6176:656c::2"), "k2");
  EXPECT_EQ(reg.IPForID("n3"), "100.64.0.3");
  EXPECT_THAT(*reg.EndpointsForIP("100.64.0.2"), ElementsAre("192.0.2.2:4242"));
  // Null endpoints become an empty list, not a missing one: the address is known, it just offers
  // nothing to dial.
  EXPECT_TRUE(reg.EndpointsForIP("100.64.0.3")->empty());
  // Both kinds of exit node count, the one the peer selected and those in its router list.
  EXPECT_TRUE(reg.PeerUsesExitNode("100.64.0.2", "n9"));
  EXPECT_TRUE(reg.PeerUsesExitNode("100.64.0.2", "gw-1"));
  EXPECT_FALSE(reg.IsAllowedPublicKey("")) << "a peer without key is not registered";
  EXPECT_THAT(reg.AllMeshIPs(),
              UnorderedElementsAre("100.64.0.2", "fd74:6176:656c::2", "100.64.0.3"));
  EXPECT_TRUE(log.Messages().empty());

  // The next list replaces the directory whole.
  ASSERT_EQ(fillRegistryFromPeers({}, *client, reg, log).value_or(99), 0u);
  EXPECT_TRUE(reg.AllMeshIPs().empty());
  auto reqs = coord.Requests("GET", "/v1/peers");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok");
}

TEST(PeerListFillTest, FailedFetchKeepsTheDirectoryAndIsLogged) {
  struct Case {
    const char* name;
    testing::DoubleReply reply;
    const char* error;
  } cases[] = {
      {"ServerError", {.status = 500, .body = " down \n"}, "/v1/peers: down"},
      {"NotAList", {.body = R"({"peers": []})"}, nullptr},
      {"Dropped", {.drop = true}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoordinatorDouble coord;
    coord.Script("GET", "/v1/peers", {{.body = kPeers}, c.reply});
    auto client = ClientFor(coord);
    PeerRegistry reg;
    LogCapture log;
    // Gives the registry something to keep; without it, the check after the failure would prove
    // nothing.
    ASSERT_TRUE(fillRegistryFromPeers({}, *client, reg, log));

    auto failed = fillRegistryFromPeers({}, *client, reg, log);
    ASSERT_FALSE(failed);
    if (c.error) {
      EXPECT_EQ(failed.error().message(), c.error);
    }
    EXPECT_EQ(reg.PublicKeyForIP("100.64.0.2"), "k2") << "the last good list stays";
    // Exactly one message after two fills, so the successful one logged nothing.
    ASSERT_THAT(log.Messages(), ElementsAre("peers_fetch_error"));
    // The caller gets the same text that the log shows, so both can be matched to one failure.
    EXPECT_EQ(log.Find("peers_fetch_error")["error"], failed.error().message());
    EXPECT_EQ(log.Events()[0].level, "error");
  }
}

}  // namespace
}  // namespace tavelo::routing
