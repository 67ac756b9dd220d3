// The agent's one in-process metric registry: it refers to the metrics that the metric sets
// created and registered, renders them as metrics text for "/metrics" and lists them as
// snapshots for the metric store. Metrics are shared with the sets; nothing is ever removed.
#pragma once

#include <atomic>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "metrics/metric_family.h"
#include "metrics/metric_primitives.h"

namespace tavelo::metrics {

// A metric of any of the six kinds; an empty pointer stands for no metric.
using AnyMetric = std::variant<std::shared_ptr<Counter>, std::shared_ptr<Gauge>,
                               std::shared_ptr<Histogram>, std::shared_ptr<CounterVec>,
                               std::shared_ptr<GaugeVec>, std::shared_ptr<HistogramVec>>;

// The name of the metric, or "" for an empty pointer.
std::string_view MetricName(const AnyMetric& metric);

// Receives the whole rendered text in one call; its error becomes WritePrometheus' error.
using TextWriter = std::function<Result<void>(std::string_view text)>;

class MetricsRegistry {
 public:
  explicit MetricsRegistry(std::string service);
  MetricsRegistry(const MetricsRegistry&) = delete;
  MetricsRegistry& operator=(const MetricsRegistry&) = delete;

  // Each refuses a name already registered for the same kind ("counter %s already
  // registered", ...) and leaves the registry unchanged. An empty pointer is accepted and
  // nothing is stored.
  Result<void> RegisterCounter(std::shared_ptr<Counter> counter);
  Result<void> RegisterGauge(std::shared_ptr<Gauge> gauge);
  Result<void> RegisterHistogram(std::shared_ptr<Histogram> histogram);
  Result<void> RegisterCounterVec(std::shared_ptr<CounterVec> family);
  Result<void> RegisterGaugeVec(std::shared_ptr<GaugeVec> family);
  Result<void> RegisterHistogramVec(std::shared_ptr<HistogramVec> family);
  // Hands the metric to the typed operation of its kind.
  Result<void> Register(const AnyMetric& metric);
  // Registers in order; the first error stops the process with its text.
  void MustRegister(std::initializer_list<AnyMetric> metrics);

  const std::string& Service() const { return service_; }

  // Renders every registered metric into one buffer and hands it to `write` in one call,
  // holding the registry's read lock until that call returns.
  Result<void> WritePrometheus(const TextWriter& write) const;
  // The same text, returned.
  std::string RenderText() const;

  // One snapshot per plain metric and per family child: counters, gauges, histograms, then
  // counter, gauge and histogram families.
  std::vector<MetricSnapshot> GetAllMetrics() const;

 private:
  template <typename M>
  using ByName = std::map<std::string, std::shared_ptr<M>, std::less<>>;

  // Renders into a buffer sized from the previous text, so a large registry is not copied
  // through every doubling of the buffer.
  std::string RenderLocked() const;

  mutable std::shared_mutex mu_;  // guards the six maps
  ByName<Counter> counters_;
  ByName<Gauge> gauges_;
  ByName<Histogram> histograms_;
  ByName<CounterVec> counter_vecs_;
  ByName<GaugeVec> gauge_vecs_;
  ByName<HistogramVec> histogram_vecs_;
  std::string service_;
  mutable std::atomic<std::size_t> last_text_size_{0};
};

std::shared_ptr<MetricsRegistry> NewMetricsRegistry(std::string service);

}  // namespace tavelo::metrics
