// Nanoseconds per packet of the route decisions over the host router start-up builds and an
// ACL store holding 0, 100 or 5,000 LAN routes served by another peer: a packet to a LAN host
// (the last route of the list) and one to a mesh peer, on 1 and 4 threads; and the same LAN
// packet while another thread keeps re-applying the router's configuration, as the heartbeat
// does once per beat (the packet path reads the router's status per packet).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "access/acl_store.h"
#include "routing/linux_router.h"
#include "routing/peer_registry.h"
#include "routing/route_decisions.h"
#include "tests/testutil/ip_packets.h"

using namespace tavelo;
using namespace tavelo::routing;

namespace {

// The router start-up builds; it is never asked to change the host here.
using HostRouter = linuxRouter;
HostRouter* NewHostRouter() { return new HostRouter("rtbench0", "100.64.0.1"); }

const std::string kLocalID = "node-local";

PeerRegistry& Registry() {
  static PeerRegistry reg;
  static std::once_flag once;
  std::call_once(once, [] {
    std::vector<PeerStatus> peers;
    for (int i = 2; i < 202; i++) {
      PeerStatus p;
      p.ID = "peer-" + std::to_string(i);
      p.MeshIP = "100.64." + std::to_string(i / 256) + "." + std::to_string(i % 256);
      p.E2EPublicKey = "key-" + std::to_string(i);
      peers.push_back(p);
    }
    reg.Update(peers);
  });
  return reg;
}

// An open mesh whose LAN routes, 10.<i/65536>.<i/256>.<i%256> for i in [1, n], are all served
// by peer-2.
access::aclStore* StoreWith(int n) {
  auto* store = new access::aclStore();
  control::ACLSyncResponse payload;
  payload.open_mesh = true;
  for (int i = 1; i <= n; i++) {
    control::LANRoute r;
    r.resource_id = "res-" + std::to_string(i);
    r.router_peer_id = "peer-2";
    r.router_peer_ip = "100.64.0.2";
    r.destination = "10." + std::to_string(i / 65536) + "." + std::to_string((i / 256) % 256) +
                    "." + std::to_string(i % 256);
    r.protocol = "any";
    payload.lan_routes.push_back(r);
  }
  store->Update(payload);
  return store;
}

struct Case {
  std::unique_ptr<HostRouter> router{NewHostRouter()};
  std::unique_ptr<access::aclStore> store;
  PacketRouteDecider decider;
  std::vector<uint8_t> lan_packet, mesh_packet;
  base::ParsedPacket lan, mesh;
  explicit Case(int n)
      : store(StoreWith(n)),
        decider(router.get(), kLocalID, "100.64.0.1", &Registry(), store.get()),
        lan_packet(testing::IPPacket(
            "100.64.0.1",
            n == 0 ? "10.0.0.1"
                   : ("10." + std::to_string(n / 65536) + "." + std::to_string((n / 256) % 256) +
                      "." + std::to_string(n % 256))
                         .c_str(),
            6, 40000, 443, {.payload = 1240})),
        mesh_packet(
            testing::IPPacket("100.64.0.1", "100.64.0.3", 6, 40000, 443, {.payload = 1240})),
        lan(base::parsePacket(lan_packet)),
        mesh(base::parsePacket(mesh_packet)) {}
};

Case& CaseFor(int n) {
  static std::mutex mu;
  static std::map<int, std::unique_ptr<Case>> cases;
  std::lock_guard lock(mu);
  auto& c = cases[n];
  if (!c) c = std::make_unique<Case>(n);
  return *c;
}

void BM_LANHost(benchmark::State& state) {
  Case& c = CaseFor(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(c.decider.ForTunPacket(c.lan));
  state.SetLabel(std::string(c.decider.ForTunPacket(c.lan)->Reason));
}

void BM_MeshPeer(benchmark::State& state) {
  Case& c = CaseFor(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(c.decider.ForTunPacket(c.mesh));
  state.SetLabel(std::string(c.decider.ForTunPacket(c.mesh)->Reason));
}

// Another thread applies an unchanged LAN-exit configuration every millisecond (the heartbeat
// does once per beat): each apply takes the router's lock for its run.
void BM_LANHostWhileReconfiguring(benchmark::State& state) {
  Case& c = CaseFor(static_cast<int>(state.range(0)));
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> applies{0};
  std::thread writer([&] {
    control::RouterLANExitAgentConfig cfg;
    // Not ready: both routers record it alike, with no gateways for the packet path to use.
    cfg.ready = false;
    cfg.state = "standby";
    while (!stop.load(std::memory_order_relaxed)) {
      (void)c.router->ApplyRouterLANExit({}, cfg);
      applies.fetch_add(1, std::memory_order_relaxed);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (auto _ : state) benchmark::DoNotOptimize(c.decider.ForTunPacket(c.lan));
  stop = true;
  writer.join();
  state.counters["applies"] = double(applies.load());
  (void)c.router->ApplyRouterLANExit({}, std::nullopt);
}

}  // namespace

BENCHMARK(BM_LANHost)->Arg(0)->Arg(100)->Arg(5000)->Threads(1)->Threads(4);
BENCHMARK(BM_MeshPeer)->Arg(0)->Arg(100)->Arg(5000)->Threads(1)->Threads(4);
BENCHMARK(BM_LANHostWhileReconfiguring)->Arg(0)->Arg(100)->Arg(5000);
