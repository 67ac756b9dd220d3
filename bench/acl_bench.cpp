// The ACL verdict per packet at 0, 100, 1,000 and 10,000 rules, on 1 and 8 threads, through
// the store's index and, for comparison, through the plain walk of the rule list. The verdict
// takes the headers the packet path read once; their read is timed on its own as well.
//
// Rule sets are shaped like a coordinator's: most rules name a node's mesh address (as a
// source or a destination) or a small network, a few name no address at all. Packets come
// from a fixed pool: some hit a rule, most hit none and must be checked against all that
// could match. `Unkeyed` is the worst case: every rule names only a port.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "access/acl_store.h"
#include "base/net/ip_addr.h"
#include "base/net/packet_headers.h"

using namespace tavelo;
using tavelo::access::aclDecision;
using tavelo::access::aclStore;

namespace {

using Bytes = std::vector<uint8_t>;

std::string MeshIP(uint32_t n) {
  return "100.64." + std::to_string((n >> 8) & 0xff) + "." + std::to_string(n & 0xff);
}

Bytes Packet(uint32_t src, uint32_t dst, uint8_t proto, uint16_t port) {
  Bytes p(28, 0);
  p[0] = 0x45;
  p[9] = proto;
  p[12] = 100, p[13] = 64, p[14] = uint8_t(src >> 8), p[15] = uint8_t(src);
  p[16] = 100, p[17] = 64, p[18] = uint8_t(dst >> 8), p[19] = uint8_t(dst);
  p[22] = uint8_t(port >> 8);
  p[23] = uint8_t(port);
  return p;
}

control::ACLSyncResponse RuleSet(int n, bool unkeyed) {
  std::mt19937 rng(7);
  control::ACLSyncResponse p;
  p.updated_at = control::Time(std::chrono::seconds(1700000000));
  const char* protos[] = {"tcp", "udp", "", "icmp"};
  for (int i = 0; i < n; ++i) {
    control::ACLRule r;
    r.id = "rule-" + std::to_string(i);
    r.protocol = protos[rng() % 4];
    r.ports = std::to_string(1 + rng() % 2000);
    r.action = rng() % 4 == 0 ? "deny" : "allow";
    const uint32_t kind = rng() % 100;
    if (unkeyed) {
      // names no address
    } else if (kind < 60) {
      r.source = MeshIP(rng() % 4096);
    } else if (kind < 90) {
      r.destination = MeshIP(rng() % 4096);
    } else if (kind < 99) {
      r.source = "100.64." + std::to_string(rng() % 16) + ".0/24";
    }
    p.rules.push_back(std::move(r));
  }
  return p;
}

struct Fixture {
  aclStore store;
  std::vector<Bytes> packets;
  std::vector<base::ParsedPacket> headers;  // of packets, read once
};

std::shared_ptr<Fixture> Make(int rules, bool unkeyed) {
  auto f = std::make_shared<Fixture>();
  auto payload = RuleSet(rules, unkeyed);
  payload.open_mesh = true;
  f->store.Update(payload);
  std::mt19937 rng(11);
  const uint8_t protos[] = {6, 6, 17, 1};
  for (int i = 0; i < 1024; ++i)
    f->packets.push_back(
        Packet(rng() % 4096, rng() % 4096, protos[rng() % 4], uint16_t(1 + rng() % 2000)));
  for (const Bytes& p : f->packets) f->headers.push_back(base::parsePacket(p));
  return f;
}

template <bool Reference, bool Unkeyed>
void BM_ACLVerdict(benchmark::State& state) {
  static std::shared_ptr<Fixture> f;
  if (state.thread_index() == 0) f = Make(int(state.range(0)), Unkeyed);
  // The fixture is built by thread 0 before the timed loop starts on every thread.
  size_t i = size_t(state.thread_index()) * 131;
  int allowed = 0;
  for (auto _ : state) {
    const base::ParsedPacket& p = f->headers[i++ & 1023];
    aclDecision d = Reference ? f->store.EvaluateReference(p) : f->store.Evaluate(p);
    allowed += d.Allowed;
    benchmark::DoNotOptimize(d);
  }
  state.counters["allowed"] = benchmark::Counter(allowed, benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations());
}

void BM_ParseHeaders(benchmark::State& state) {
  static std::shared_ptr<Fixture> f;
  if (state.thread_index() == 0) f = Make(0, false);
  size_t i = size_t(state.thread_index()) * 131;
  for (auto _ : state) benchmark::DoNotOptimize(base::parsePacket(f->packets[i++ & 1023]));
  state.SetItemsProcessed(state.iterations());
}

// The site-gateway checks the route decisions ask per packet, at 5,000 LAN routes: 2,500
// LAN hosts with two routes each (two router peers, or one peer with two protocols). Half
// the asked addresses have routes.
control::ACLSyncResponse LANRouteSet(int n) {
  control::ACLSyncResponse p;
  p.updated_at = control::Time(std::chrono::seconds(1700000000));
  for (int i = 0; i < n; ++i) {
    control::LANRoute r;
    r.resource_id = "res-" + std::to_string(i);
    r.router_peer_id = i % 4 < 2 ? "me" : "router-" + std::to_string(i % 7);
    r.router_peer_ip = MeshIP(1 + uint32_t(i % 7));
    const int host = i / 2;
    r.destination =
        "10." + std::to_string(host >> 8 & 0xff) + "." + std::to_string(host & 0xff) + ".1";
    r.protocol = i % 2 ? "udp" : "tcp";
    r.ports = {i % 2 ? "53" : "443"};
    r.mesh_source_cidrs = {"100.64.0.0/16"};
    p.lan_routes.push_back(std::move(r));
  }
  return p;
}

void BM_SiteGateway(benchmark::State& state) {
  static std::unique_ptr<aclStore> store;
  static std::vector<base::IPAddr> hosts;
  const int routes = int(state.range(0));
  store = std::make_unique<aclStore>();
  store->Update(LANRouteSet(routes));
  hosts.clear();
  std::mt19937 rng(5);
  for (int i = 0; i < 1024; ++i) {
    // Twice the routed hosts: half the asked addresses have no route.
    const int host = int(rng() % uint32_t(routes));
    hosts.push_back(*base::IPAddr::Parse("10." + std::to_string(host >> 8 & 0xff) + "." +
                                         std::to_string(host & 0xff) + ".1"));
  }
  const base::IPAddr client = *base::IPAddr::Parse("100.64.0.9");
  const std::string me = "me";
  size_t i = 0;
  int found = 0;
  for (auto _ : state) {
    const base::IPAddr& host = hosts[i++ & 1023];
    switch (state.range(1)) {
      case 0:
        found += store->SiteGatewayRouteForDestination(host, 6, 443).has_value();
        break;
      case 1:
        found += store->SiteGatewayForwardAllowed(client, host, 17, 53, me).has_value();
        break;
      default:
        found += store->SiteGatewayProviderReturnAllowed(host, client, me).has_value();
        break;
    }
  }
  state.counters["found"] = benchmark::Counter(found, benchmark::Counter::kAvgIterations);
  state.SetLabel(state.range(1) == 0   ? "route-for-destination"
                 : state.range(1) == 1 ? "forward-allowed"
                                       : "provider-return");
}

}  // namespace

BENCHMARK(BM_SiteGateway)->Name("SiteGateway")->ArgsProduct({{100, 5000}, {0, 1, 2}});
BENCHMARK(BM_ParseHeaders)->Name("ParseHeaders")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ACLVerdict<false, false>)
    ->Name("Index")
    ->Arg(0)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_ACLVerdict<true, false>)
    ->Name("ReferenceWalk")
    ->Arg(0)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_ACLVerdict<false, true>)
    ->Name("IndexUnkeyed")
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
