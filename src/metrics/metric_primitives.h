// The three plain metric kinds every subsystem counts with: Counter and Gauge are lock-free
// atomics for the packet path; Histogram counts each observation once, in an atomic per
// bucket, and sums the buckets up when read.
// Metric sets create them, the registry refers to them, measuring code updates them directly.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tavelo::metrics {

enum class MetricType { kCounter, kGauge, kHistogram };

// "counter", "gauge" or "histogram".
std::string_view String(MetricType type);

// Success when the whole name matches ^[a-zA-Z_][a-zA-Z0-9_]*$.
Result<void> ValidateMetricName(std::string_view name);

// Stops the process with `message` on standard error (status 1): metric names and label
// counts are fixed in the program, so a wrong one is a programming error.
[[noreturn]] void FatalMetricsError(std::string_view message);

// Hot counters and gauges each start a cache line of their own, so threads counting into
// different metrics never contend for one line.
inline constexpr std::size_t kMetricAlignment = 64;

class alignas(kMetricAlignment) Counter {
 public:
  // No name check; NewCounter checks.
  Counter(std::string name, std::string help);

  void Inc() { value_.fetch_add(1, std::memory_order_relaxed); }
  void Add(uint64_t delta) { value_.fetch_add(delta, std::memory_order_relaxed); }
  // Adds `delta` truncated toward zero as a two's-complement 64-bit integer (a negative delta
  // takes away). NaN adds nothing; values beyond the 64-bit range saturate at its ends.
  void AddFloat(double delta);
  uint64_t Get() const { return value_.load(std::memory_order_relaxed); }
  void Reset() { value_.store(0, std::memory_order_relaxed); }

  const std::string& Name() const { return name_; }
  const std::string& Help() const { return help_; }
  MetricType Type() const { return MetricType::kCounter; }

 private:
  std::atomic<uint64_t> value_{0};
  std::string name_;
  std::string help_;
};

class alignas(kMetricAlignment) Gauge {
 public:
  Gauge(std::string name, std::string help);

  void Set(double v);
  void Add(double delta);
  void Sub(double delta) { Add(-delta); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  double Get() const;
  void Reset() { bits_.store(0, std::memory_order_relaxed); }

  const std::string& Name() const { return name_; }
  const std::string& Help() const { return help_; }
  MetricType Type() const { return MetricType::kGauge; }

 private:
  std::atomic<uint64_t> bits_{0};  // IEEE-754 bit pattern; all-zero is +0.0
  std::string name_;
  std::string help_;
};

struct HistogramBucket {
  double Bound;
  uint64_t Count;  // cumulative
};

struct HistogramSnapshot {
  std::string Name;
  std::string Help;
  std::vector<HistogramBucket> Buckets;  // configured bounds in order, then +Inf
  double Sum = 0;
  uint64_t Count = 0;
};

// The bounds a histogram gets when created with none.
const std::vector<double>& DefaultBuckets();

class Histogram {
 public:
  // Bounds are kept in the given order, neither sorted nor de-duplicated; empty means
  // DefaultBuckets().
  Histogram(std::string name, std::string help, std::vector<double> bounds);

  void Observe(double v);
  HistogramSnapshot GetSnapshot() const;
  void Reset();

  const std::string& Name() const { return name_; }
  const std::string& Help() const { return help_; }
  MetricType Type() const { return MetricType::kHistogram; }

 private:
  std::string name_;
  std::string help_;
  std::vector<double> buckets_;  // as given
  std::vector<double> sorted_;   // the distinct bounds other than NaN, ascending
  // Per given bound, its index in sorted_; sorted_.size() for a NaN bound (counts nothing).
  std::vector<std::size_t> rank_;
  // Per shard: the sum's IEEE-754 bit pattern, then one count per slot. Slot i holds the
  // observations v with sorted_[i-1] < v <= sorted_[i]; the last those above every bound
  // (and NaN). Each thread observes into one shard, so threads seldom share a cache line.
  static constexpr std::size_t kShards = 4;
  static constexpr std::size_t kPerLine = kMetricAlignment / sizeof(uint64_t);
  struct alignas(kMetricAlignment) Line {
    std::atomic<uint64_t> cell[kPerLine];
  };
  std::atomic<uint64_t>& Cell(std::size_t shard, std::size_t k) const {
    return lines_[shard * linesPerShard_ + k / kPerLine].cell[k % kPerLine];
  }
  std::size_t linesPerShard_ = 0;
  std::unique_ptr<Line[]> lines_;
};

// A counter whose name has passed ValidateMetricName; an invalid name stops the process.
std::shared_ptr<Counter> NewCounter(std::string name, std::string help);
std::shared_ptr<Gauge> NewGauge(std::string name, std::string help);
std::shared_ptr<Histogram> NewHistogram(std::string name, std::string help,
                                        std::vector<double> bounds = {});

}  // namespace tavelo::metrics
