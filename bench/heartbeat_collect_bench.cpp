// What one heartbeat gathers about its host before it is sent: the node statistics, the
// capability report and the advertised endpoints, each encoded as the request carries it;
// the inventory, collected every 10 minutes, separately. These run every 30 s on small ARM
// boards, so CPU time per collection is the figure to watch. The package query is answered
// from its 10-minute cache here, as on all but one beat in twenty.
#include <benchmark/benchmark.h>

#include "control/node_inventory.h"
#include "control/node_stats.h"
#include "core/advertised_endpoints.h"
#include "core/capabilities.h"

namespace {

using namespace tavelo;

core::Config BeatConfig() {
  core::Config cfg;
  cfg.MTU = 1433;
  cfg.QUICListenAddr = "0.0.0.0:4242";
  cfg.FirewallMode = "nftables";
  cfg.MagicDNSAddr = "127.0.0.1:53";
  cfg.MagicDNSIPv6 = true;
  return cfg;
}

void BM_BeatCollection(benchmark::State& state) {
  const core::Config cfg = BeatConfig();
  const std::vector<std::string> ipv6 = {"fd74:6176:656c::7"};
  control::AgentPackageStateCache packages({.dpkg_query = "/nonexistent", .rpm = "/nonexistent"});
  packages.cachedAgentPackageVersion(std::chrono::system_clock::now());
  core::EndpointSources endpoints{.public_ip = [] { return std::string("203.0.113.9"); }};
  size_t bytes = 0;
  for (auto _ : state) {
    control::NodeStats stats = control::CollectNodeStats({.packages = &packages});
    stats.capabilities = core::CollectCapabilities(cfg, ipv6);
    auto eps = core::resolveEndpoints(cfg, endpoints);
    std::string json = control::ToJson(stats);
    bytes += json.size();
    benchmark::DoNotOptimize(eps);
    benchmark::DoNotOptimize(json);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["json_bytes"] = benchmark::Counter(
      static_cast<double>(bytes) / static_cast<double>(std::max<int64_t>(1, state.iterations())));
}
BENCHMARK(BM_BeatCollection)->Unit(benchmark::kMicrosecond);

void BM_NodeStats(benchmark::State& state) {
  control::AgentPackageStateCache packages({.dpkg_query = "/nonexistent", .rpm = "/nonexistent"});
  packages.cachedAgentPackageVersion(std::chrono::system_clock::now());
  for (auto _ : state) benchmark::DoNotOptimize(control::CollectNodeStats({.packages = &packages}));
}
BENCHMARK(BM_NodeStats)->Unit(benchmark::kMicrosecond);

void BM_Capabilities(benchmark::State& state) {
  const core::Config cfg = BeatConfig();
  const std::vector<std::string> ipv6 = {"fd74:6176:656c::7"};
  for (auto _ : state) benchmark::DoNotOptimize(core::CollectCapabilities(cfg, ipv6));
}
BENCHMARK(BM_Capabilities)->Unit(benchmark::kMicrosecond);

void BM_Endpoints(benchmark::State& state) {
  const core::Config cfg = BeatConfig();
  for (auto _ : state) benchmark::DoNotOptimize(core::resolveEndpoints(cfg));
}
BENCHMARK(BM_Endpoints)->Unit(benchmark::kMicrosecond);

void BM_Inventory(benchmark::State& state) {
  for (auto _ : state) {
    auto inv = control::CollectNodeInventory();
    std::string json = inv ? control::ToJson(*inv) : "";
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_Inventory)->Unit(benchmark::kMicrosecond);

}  // namespace
