// Metric updates sit on the per-packet and per-request paths: counter increments and
// histogram observations from one and eight threads, the labelled child lookup of the
// request metrics, and rendering a registry with 10,000 children for "/metrics".
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <string>
#include <vector>

#include "metrics/metrics_registry.h"

namespace tavelo::metrics {
namespace {

// One counter that every thread increments: the cost of a contended hot counter.
void BM_CounterIncShared(benchmark::State& state) {
  static Counter counter("bench_total", "");
  for (auto _ : state) counter.Inc();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CounterIncShared)->Threads(1)->Threads(8)->UseRealTime();

// One counter per thread, each on its own cache line (as every Counter is): threads that
// count different things do not slow each other down.
void BM_CounterIncPerThread(benchmark::State& state) {
  static std::array<Counter, 8> counters = {Counter("c0", ""), Counter("c1", ""), Counter("c2", ""),
                                            Counter("c3", ""), Counter("c4", ""), Counter("c5", ""),
                                            Counter("c6", ""), Counter("c7", "")};
  Counter& mine = counters[state.thread_index() % counters.size()];
  for (auto _ : state) mine.Inc();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CounterIncPerThread)->Threads(1)->Threads(8)->UseRealTime();

// The same per-thread counting with plain atomics packed side by side, for comparison: the
// shared cache line is what the padding avoids.
void BM_PackedAtomicsPerThread(benchmark::State& state) {
  static std::array<std::atomic<uint64_t>, 8> packed{};
  auto& mine = packed[state.thread_index() % packed.size()];
  for (auto _ : state) mine.fetch_add(1, std::memory_order_relaxed);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PackedAtomicsPerThread)->Threads(1)->Threads(8)->UseRealTime();

void BM_GaugeAdd(benchmark::State& state) {
  static Gauge gauge("bench_gauge", "");
  for (auto _ : state) gauge.Add(1);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GaugeAdd)->Threads(1)->Threads(8)->UseRealTime();

void BM_HistogramObserve(benchmark::State& state) {
  static Histogram histogram("bench_seconds", "", {});
  double v = 0.0001;
  for (auto _ : state) {
    histogram.Observe(v);
    v = v > 20 ? 0.0001 : v * 1.7;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HistogramObserve)->Threads(1)->Threads(8)->UseRealTime();

// The request metrics' path: three label values to an existing child among 100.
CounterVec& RequestFamily() {
  static CounterVec* family = [] {
    auto* f = new CounterVec("bench_requests_total", "", {"method", "path", "status"});
    for (int i = 0; i < 100; ++i) {
      f->WithLabelValues({"GET", "/route/" + std::to_string(i), "200"});
    }
    return f;
  }();
  return *family;
}

void BM_ChildLookupByValues(benchmark::State& state) {
  CounterVec& f = RequestFamily();
  for (auto _ : state) f.WithLabelValues({"GET", "/route/42", "200"}).Inc();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChildLookupByValues)->Threads(1)->Threads(8)->UseRealTime();

void BM_ChildLookupByMap(benchmark::State& state) {
  CounterVec& f = RequestFamily();
  const Labels labels = {{"method", "GET"}, {"path", "/route/42"}, {"status", "200"}};
  for (auto _ : state) f.With(labels).Inc();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChildLookupByMap)->Threads(1)->Threads(8)->UseRealTime();

// 10,000 children: 8,000 counters, 1,500 gauges and 500 histograms (11 bounds each).
void BM_Render10000Children(benchmark::State& state) {
  MetricsRegistry registry("bench");
  auto cv = NewCounterVec("bench_requests_total", "Requests.", {"method", "path", "status"});
  auto gv = NewGaugeVec("bench_info", "Info.", {"peer_id", "route_type"});
  auto hv = NewHistogramVec("bench_seconds", "Durations.", {"resource_id", "mode"});
  registry.MustRegister({cv, gv, hv});
  for (int i = 0; i < 8000; ++i) {
    cv->WithLabelValues({"GET", "/route/" + std::to_string(i), "200"}).Add(i * 7919);
  }
  for (int i = 0; i < 1500; ++i) {
    gv->WithLabelValues({"peer-" + std::to_string(i), "direct"}).Set(i * 0.25);
  }
  for (int i = 0; i < 500; ++i) {
    hv->WithLabelValues({"res-" + std::to_string(i), "tcp"}).Observe(i * 0.01);
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = registry.RenderText();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["text_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Render10000Children)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavelo::metrics
