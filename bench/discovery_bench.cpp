// One peer-discovery pass over a peer list of thousands of peers: CPU time of the whole process
// (the dial workers included) and the bytes allocated per pass, with the list fetched from the
// coordinator double over HTTP (parse included) or handed over already decoded. Three
// shapes of mesh: every peer already connected (registry, routes, nothing to dial), every
// peer behind an unreachable address class (classification and the once-only skip line),
// and every dial failing at once (dial tracker, error line and security event per endpoint).
// Dials are injected: the figure is the pass's own cost, not the network's.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/alloc_count.h"
#include "control/coordinator_client.h"
#include "routing/peer_discovery.h"
#include "tests/testutil/coordinator_double.h"

using namespace tavelo;
using namespace tavelo::routing;
using Clock = std::chrono::steady_clock;

namespace {

enum Shape { kConnected = 0, kUnreachableClass = 1, kFailingDials = 2 };

std::vector<control::PeerStatus> PeerList(Shape shape, int count) {
  std::vector<control::PeerStatus> peers;
  for (int i = 0; i < count; ++i) {
    control::PeerStatus p;
    p.id = "3f0c9a52-8d7e-4b61-a1f3-" + std::to_string(100000000000 + i);
    p.name = "node-" + std::to_string(i);
    p.mesh_ip = "100.64." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    p.mesh_ipv6 = "fd74:6176:656c::" + std::to_string(i + 2);
    p.status = "online";
    p.e2e_public_key = "key-" + std::to_string(i);
    const std::string a = std::to_string(i / 256) + "." + std::to_string(i % 256);
    if (shape == kUnreachableClass) {
      p.endpoints = std::vector<std::string>{"192.168." + a + ":4242", "100.65." + a + ":4242"};
    } else {
      p.endpoints = std::vector<std::string>{"198.51." + a + ":4242", "10.77." + a + ":4242"};
    }
    peers.push_back(std::move(p));
  }
  return peers;
}

std::string PeerListJSON(const std::vector<control::PeerStatus>& peers) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& p : peers) {
    list.push_back({{"id", p.id},
                    {"name", p.name},
                    {"mesh_ip", p.mesh_ip},
                    {"mesh_ipv6", p.mesh_ipv6},
                    {"dns_name", p.name + ".tavelo.mesh"},
                    {"last_seen", "2026-12-17T08:00:00Z"},
                    {"status", p.status},
                    {"endpoints", *p.endpoints},
                    {"e2e_public_key", p.e2e_public_key}});
  }
  return list.dump();
}

void RunPasses(benchmark::State& state, bool over_http) {
  const auto shape = static_cast<Shape>(state.range(0));
  const auto peers = PeerList(shape, static_cast<int>(state.range(1)));
  std::unique_ptr<testing::CoordinatorDouble> coord;
  std::unique_ptr<control::Client> client;
  if (over_http) {
    coord = std::make_unique<testing::CoordinatorDouble>();
    coord->Script("GET", "/v1/peers", {{.body = PeerListJSON(peers)}});
    auto c = control::Client::Create(coord->url(), "tok");
    if (!c) {
      state.SkipWithError(c.error().message().c_str());
      return;
    }
    client = std::move(*c);
  }
  PeerRegistry registry;
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  base::Logger log("agent", devnull);
  Clock::time_point now = Clock::now();
  peerDiscoveryCalls calls;
  if (over_http) {
    calls.fetch_peers = [&](std::stop_token st) { return client->FetchPeers(st); };
  } else {
    calls.fetch_peers = [&](std::stop_token) -> Result<std::vector<control::PeerStatus>> {
      return peers;
    };
  }
  calls.dial = [](std::stop_token, const std::string&, const std::string&) -> Result<void> {
    return fail("timeout: handshake did not complete in time");
  };
  calls.has_direct_peer = [shape](const std::string&) { return shape == kConnected; };
  calls.sync_routes = [] {};
  calls.local_subnets = [] {
    return std::vector<base::IPPrefix>{base::IPPrefix::Parse("10.77.0.0/16").value()};
  };
  calls.now = [&] { return now; };
  peerDiscovery discovery("https://coord.example", "self", registry, log, calls);
  if (over_http) {
    // The client refuses replies over its cap; a list that large is never discovered.
    if (auto first = client->FetchPeers({}); !first) {
      state.SkipWithError(first.error().message().c_str());
      ::close(devnull);
      return;
    }
  }
  discovery.RunPass({});  // warm: the skip lines of the first pass are not the steady state
  size_t bytes = 0, allocs = 0;
  for (auto _ : state) {
    now += peerDialRetryInterval;
    const size_t b0 = tavelo::bench::allocated_bytes.load(), a0 = tavelo::bench::allocations.load();
    discovery.RunPass({});
    bytes += tavelo::bench::allocated_bytes.load() - b0;
    allocs += tavelo::bench::allocations.load() - a0;
  }
  state.counters["alloc_MB_per_pass"] =
      benchmark::Counter(double(bytes) / 1e6 / double(state.iterations()));
  state.counters["allocs_per_pass"] =
      benchmark::Counter(double(allocs) / double(state.iterations()));
  state.counters["tracker_keys"] = double(discovery.tracker().Size());
  state.counters["skip_keys"] = double(discovery.skipLogger().Size());
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:"))
      state.counters["peak_rss_MB"] = std::stod(line.substr(6)) / 1024;
  }
  ::close(devnull);
}

void BM_DiscoveryPassInjectedFetch(benchmark::State& state) { RunPasses(state, false); }
void BM_DiscoveryPassCoordinatorFetch(benchmark::State& state) { RunPasses(state, true); }

BENCHMARK(BM_DiscoveryPassInjectedFetch)
    ->ArgNames({"shape", "peers"})
    ->ArgsProduct({{kConnected, kUnreachableClass, kFailingDials}, {5000}})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// 3,000 peers fit the client's reply cap; 5,000 (about 1.7 MB of list) do not.
BENCHMARK(BM_DiscoveryPassCoordinatorFetch)
    ->ArgNames({"shape", "peers"})
    ->ArgsProduct({{kConnected, kUnreachableClass, kFailingDials}, {3000, 5000}})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
