/*
 * Keeps shared pointers to metrics in one map per kind, keyed by name, and reads them back as text
 * or as snapshots. Registration takes the lock exclusively, while rendering and listing share it,
 * so readers can run side by side but hold up registration. The lock guards the maps and not the
 * metric values: counting goes on during a render, and the output is not a picture of one instant.
 */
#include "metrics/metrics_registry.h"

#include <fmt/format.h>

#include <mutex>

#include "metrics/text_exposition.h"

namespace tavelo::metrics {

// The view points into the metric's own name, so it must not outlive the metric.
std::string_view MetricName(const AnyMetric& metric) {
  return std::visit(
      [](const auto& m) -> std::string_view { return m ? std::string_view(m->Name()) : ""; },
      metric);
}

MetricsRegistry::MetricsRegistry(std::string service) : service_(std::move(service)) {}

std::shared_ptr<MetricsRegistry> NewMetricsRegistry(std::string service) {
  return std::make_shared<MetricsRegistry>(std::move(service));
}

namespace {

// Shared by the six typed registrations. The check and the insert happen under one exclusive lock,
// so two callers with the same name cannot both succeed. Only the given map is searched, so a name
// is compared just with others of its kind.
template <typename Map, typename M>
Result<void> Store(std::shared_mutex& mu, Map& map, std::shared_ptr<M> metric,
                   std::string_view kind) {
  // Must precede the name lookup below, which dereferences the pointer.
  if (!metric) return {};
  std::unique_lock lock(mu);
  // Refers to the string inside the metric, not to the pointer, so it stays valid when the pointer
  // is moved into the map.
  const std::string& name = metric->Name();
  if (map.contains(name)) return fail(fmt::format("{} {} already registered", kind, name));
  map.emplace(name, std::move(metric));
  return {};
}

}  // namespace

Result<void> MetricsRegistry::RegisterCounter(std::shared_ptr<Counter> counter) {
  return Store(mu_, counters_, std::move(counter), "counter");
}

Result<void> MetricsRegistry::RegisterGauge(std::shared_ptr<Gauge> gauge) {
  return Store(mu_, gauges_, std::move(gauge), "gauge");
}

Result<void> MetricsRegistry::RegisterHistogram(std::shared_ptr<Histogram> histogram) {
  return Store(mu_, histograms_, std::move(histogram), "histogram");
}

Result<void> MetricsRegistry::RegisterCounterVec(std::shared_ptr<CounterVec> family) {
  return Store(mu_, counter_vecs_, std::move(family), "counterVec");
}

Result<void> MetricsRegistry::RegisterGaugeVec(std::shared_ptr<GaugeVec> family) {
  return Store(mu_, gauge_vecs_, std::move(family), "gaugeVec");
}

Result<void> MetricsRegistry::RegisterHistogramVec(std::shared_ptr<HistogramVec> family) {
  return Store(mu_, histogram_vecs_, std::move(family), "histogramVec");
}

Result<void> MetricsRegistry::Register(const AnyMetric& metric) {
  // One overload per alternative of AnyMetric; a kind added to the variant without one here fails
  // to compile. The pointers are copied, so the caller's metric keeps its own reference.
  struct Dispatch {
    MetricsRegistry& r;
    Result<void> operator()(const std::shared_ptr<Counter>& m) { return r.RegisterCounter(m); }
    Result<void> operator()(const std::shared_ptr<Gauge>& m) { return r.RegisterGauge(m); }
    Result<void> operator()(const std::shared_ptr<Histogram>& m) { return r.RegisterHistogram(m); }
    Result<void> operator()(const std::shared_ptr<CounterVec>& m) {
      return r.RegisterCounterVec(m);
    }
    Result<void> operator()(const std::shared_ptr<GaugeVec>& m) { return r.RegisterGaugeVec(m); }
    Result<void> operator()(const std::shared_ptr<HistogramVec>& m) {
      return r.RegisterHistogramVec(m);
    }
  };
  return std::visit(Dispatch{*this}, metric);
}

void MetricsRegistry::MustRegister(std::initializer_list<AnyMetric> metrics) {
  for (const AnyMetric& m : metrics) {
    if (auto ok = Register(m); !ok) FatalMetricsError(ok.error().message());
  }
}

// The caller must already hold mu_. This function doesn't take it, because locking a shared mutex
// again on the same thread is undefined.
std::string MetricsRegistry::RenderLocked() const {
  std::string out;
  const std::size_t last = last_text_size_.load(std::memory_order_relaxed);
  // Leaves an eighth of headroom for growth: a previous text of 8000 bytes reserves 9000. The
  // first render starts from 0. The size is only a hint, so relaxed access is enough even when two
  // renders overlap.
  out.reserve(last + last / 8);
  for (const auto& [name, c] : counters_) {
    AppendMetricHead(out, name, c->Help(), MetricType::kCounter);
    out += name;
    out += ' ';
    // The conversion to double is exact up to 2^53; larger counts may be rounded.
    AppendFixed(out, static_cast<double>(c->Get()), 0);
    out += "\n\n";
  }
  for (const auto& [name, g] : gauges_) {
    AppendMetricHead(out, name, g->Help(), MetricType::kGauge);
    out += name;
    out += ' ';
    AppendShortest(out, g->Get());
    out += "\n\n";
  }
  for (const auto& [name, h] : histograms_) {
    // Read once, so the bucket, sum and count samples below all come from the same snapshot.
    const HistogramSnapshot s = h->GetSnapshot();
    AppendMetricHead(out, name, s.Help, MetricType::kHistogram);
    AppendHistogramSamples(out, name, nullptr, s);
    out += '\n';
  }
  for (const auto& [name, f] : counter_vecs_) f->writePrometheus(out);
  for (const auto& [name, f] : gauge_vecs_) f->writePrometheus(out);
  for (const auto& [name, f] : histogram_vecs_) f->writePrometheus(out);
  last_text_size_.store(out.size(), std::memory_order_relaxed);
  return out;
}

Result<void> MetricsRegistry::WritePrometheus(const TextWriter& write) const {
  std::shared_lock lock(mu_);
  // The text is a temporary that lives until write returns, so the writer must copy whatever it
  // keeps. It runs under the read lock and must not register metrics in this registry.
  return write(RenderLocked());
}

std::string MetricsRegistry::RenderText() const {
  std::shared_lock lock(mu_);
  return RenderLocked();
}

std::vector<MetricSnapshot> MetricsRegistry::GetAllMetrics() const {
  std::shared_lock lock(mu_);
  std::vector<MetricSnapshot> out;
  for (const auto& [name, c] : counters_)
    out.push_back({name, MetricType::kCounter, static_cast<double>(c->Get()), 0, {}});
  for (const auto& [name, g] : gauges_) out.push_back({name, MetricType::kGauge, g->Get(), 0, {}});
  for (const auto& [name, h] : histograms_) {
    // Taking Sum and Count from one snapshot saves a second pass over the shards; the buckets are
    // not listed.
    const HistogramSnapshot s = h->GetSnapshot();
    out.push_back({name, MetricType::kHistogram, s.Sum, s.Count, {}});
  }
  for (const auto& [name, f] : counter_vecs_) f->getAllMetrics(out);
  for (const auto& [name, f] : gauge_vecs_) f->getAllMetrics(out);
  for (const auto& [name, f] : histogram_vecs_) f->getAllMetrics(out);
  return out;
}

}  // namespace tavelo::metrics
