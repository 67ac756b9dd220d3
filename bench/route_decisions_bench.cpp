// Nanoseconds per packet of the route decisions, both directions: a mesh peer's packet (the
// common case) and exit traffic (a client sending to the internet through its exit node, an
// exit node forwarding a peer's packet), on 1 and 4 threads; plus the header read the packet
// paths make once per packet before the decision, and the registry's packet-path key look-up,
// since the envelope makes one per packet too. Each reports its heap allocations per packet
// (a counting operator new).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

#include "base/net/packet_headers.h"
#include "bench/alloc_count.h"
#include "routing/peer_registry.h"
#include "routing/route_decisions.h"
#include "tests/testutil/fake_router.h"
#include "tests/testutil/ip_packets.h"

using tavelo::bench::allocations;

using namespace tavelo;
using namespace tavelo::routing;

namespace {

// Heap allocations per iteration of the loop `body` runs, on this thread's share.
template <typename F>
void CountingAllocations(benchmark::State& state, F body) {
  const uint64_t before = allocations.load();
  for (auto _ : state) body();
  if (state.threads() == 1) {
    state.counters["allocs/packet"] =
        double(allocations.load() - before) / double(state.iterations());
  }
}

using StatusRouter = testing::FakeRouter;  // copies its status under a lock, as a real one

// No LAN routes: every check finds nothing.
struct NoSiteGateways : access::siteGatewayRouteProvider {
  std::optional<control::LANRoute> SiteGatewayClientReturnAllowed(
      const base::IPAddr&, const base::IPAddr&, std::span<const std::string>) const override {
    return std::nullopt;
  }
  std::optional<control::LANRoute> SiteGatewayForwardAllowed(const base::IPAddr&,
                                                             const base::IPAddr&, uint8_t, uint16_t,
                                                             const std::string&) const override {
    return std::nullopt;
  }
  std::optional<control::LANRoute> SiteGatewayProviderReturnAllowed(
      const base::IPAddr&, const base::IPAddr&, const std::string&) const override {
    return std::nullopt;
  }
  std::optional<control::LANRoute> SiteGatewayRouteForDestination(const base::IPAddr&, uint8_t,
                                                                  uint16_t) const override {
    return std::nullopt;
  }
};

const std::string kLocalID = "3f0c9a52-8d7e-4b61-a1f3-6c2d9e8b7a10";

// A registry of 1,000 peers; 100.64.0.2 uses this node as its exit.
PeerRegistry& Registry() {
  static PeerRegistry reg;
  static std::once_flag once;
  std::call_once(once, [] {
    std::vector<PeerStatus> peers;
    for (int i = 2; i < 1002; i++) {
      PeerStatus p;
      p.ID = "peer-" + std::to_string(i);
      p.MeshIP = "100.64." + std::to_string(i / 256) + "." + std::to_string(i % 256);
      p.MeshIPv6 = "fd74:6176:656c::" + std::to_string(i);
      p.E2EPublicKey = "key-" + std::to_string(i);
      if (i == 2) p.SelectedExitNodeID = kLocalID;
      peers.push_back(p);
    }
    reg.Update(peers);
  });
  return reg;
}

control::RouterStatus Status(bool exit_node, bool redirected) {
  control::RouterStatus s;
  s.IsExitNodeEnabled = exit_node;
  s.ExitNodeState = exit_node ? "ready" : "disabled";
  s.IsInternetRedirected = redirected;
  if (redirected) s.GatewayIP = "100.64.0.9";
  return s;
}

// One decider per case, shared by the benchmark's threads as the packet paths share it.
struct Case {
  StatusRouter router;
  NoSiteGateways gateways;
  PacketRouteDecider decider;
  std::vector<uint8_t> packet;
  base::ParsedPacket headers;  // as the path's first stage reads them
  Case(control::RouterStatus status, const char* src, const char* dst)
      : router(std::move(status)),
        decider(&router, kLocalID, "100.64.0.1", &Registry(), &gateways),
        packet(testing::IPPacket(src, dst, 6, 40000, 443, {.payload = 1240})),
        headers(base::parsePacket(packet)) {}
};

void Outbound(benchmark::State& state, const Case& c, const char* want) {
  if (c.decider.ForTunPacket(c.headers)->Reason != want) state.SkipWithError("unexpected reason");
  CountingAllocations(state, [&] { benchmark::DoNotOptimize(c.decider.ForTunPacket(c.headers)); });
}

void Inbound(benchmark::State& state, const Case& c, const char* want) {
  const std::string senders[] = {"100.64.0.2", "fd74:6176:656c::2"};
  if (c.decider.ForInbound(c.headers, senders)->Reason != want) {
    state.SkipWithError("unexpected reason");
  }
  CountingAllocations(state,
                      [&] { benchmark::DoNotOptimize(c.decider.ForInbound(c.headers, senders)); });
}

void BM_OutboundMeshPeer(benchmark::State& s) {
  static Case c(Status(false, false), "100.64.0.1", "100.64.0.3");
  Outbound(s, c, "mesh_peer");
}
void BM_OutboundExitClient(benchmark::State& s) {
  static Case c(Status(false, true), "100.64.0.1", "93.184.216.34");
  Outbound(s, c, "exit_client_outbound");
}
void BM_InboundMeshPeer(benchmark::State& s) {
  static Case c(Status(false, false), "100.64.0.2", "100.64.0.1");
  Inbound(s, c, "mesh_peer");
}
void BM_InboundExitForward(benchmark::State& s) {
  static Case c(Status(true, false), "100.64.0.2", "93.184.216.34");
  Inbound(s, c, "exit_provider_forward");
}

// The one header read per packet that the decision, the ACL verdict and the flow
// observation share.
void BM_ParseHeaders(benchmark::State& s) {
  static const std::vector<uint8_t> packet =
      testing::IPPacket("100.64.0.2", "100.64.0.1", 6, 40000, 443, {.payload = 1240});
  CountingAllocations(s, [&] { benchmark::DoNotOptimize(base::parsePacket(packet)); });
}

void BM_RegistryPublicKeyForIP(benchmark::State& state) {
  PeerRegistry& reg = Registry();
  const base::IPAddr ip = testing::MeshAddr("100.64.1.44");
  std::string key;
  for (auto _ : state) benchmark::DoNotOptimize(reg.PublicKeyForIP(ip, key));
}

}  // namespace

BENCHMARK(BM_OutboundMeshPeer)->Threads(1)->Threads(4);
BENCHMARK(BM_OutboundExitClient)->Threads(1)->Threads(4);
BENCHMARK(BM_InboundMeshPeer)->Threads(1)->Threads(4);
BENCHMARK(BM_InboundExitForward)->Threads(1)->Threads(4);
BENCHMARK(BM_ParseHeaders)->Threads(1)->Threads(4);
BENCHMARK(BM_RegistryPublicKeyForIP)->Threads(1)->Threads(4);
