// The metric store's flush into a real PostgreSQL 15 server (a throw-away cluster on
// loopback, fsync off): rows per second for a registry of 10,000 family children plus the
// store's own metrics, and the agent's CPU time per flush (the benchmark's CPU column is the
// flushing thread's, which does all of the agent's work for a flush).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "metrics/postgres_storage.h"
#include "testutil/pg_cluster.h"

namespace tavelo::metrics {
namespace {

void BM_FlushIntoPostgres(benchmark::State& state) {
  tavelo::testing::PgCluster cluster;
  const std::string db = cluster.NewDatabase();
  auto registry = NewMetricsRegistry("agent");
  auto family = std::make_shared<GaugeVec>("tavelo_bench_gauge", "help",
                                           std::vector<std::string>{"peer", "path"});
  (void)registry->RegisterGaugeVec(family);
  const int children = static_cast<int>(state.range(0));
  for (int i = 0; i < children; ++i) {
    family->With({{"peer", "node-" + std::to_string(i)}, {"path", i % 2 ? "direct" : "relay"}})
        .Set(i * 1.5);
  }
  auto store = NewPostgresStorage(cluster.Dsn(db), registry, std::chrono::hours(1), 365, nullptr);
  if (!store || !(*store)->Start()) {
    state.SkipWithError("store did not start");
    return;
  }
  const auto rows = registry->GetAllMetrics().size();
  for (auto _ : state) {
    if (!(*store)->Flush()) state.SkipWithError("flush failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows));
  state.counters["rows_per_flush"] = static_cast<double>(rows);
  (void)(*store)->Stop();
}
BENCHMARK(BM_FlushIntoPostgres)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tavelo::metrics
