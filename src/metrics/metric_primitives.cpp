/*
 * Updates metrics with relaxed atomics rather than locks, so an update promises no ordering with
 * other memory or other metrics. Doubles are held as their 64-bit pattern and changed by a
 * compare-and-exchange loop. A histogram fixes its lookup tables in the constructor; from then on
 * Observe writes only to the calling thread's shard, and GetSnapshot adds the shards together and
 * turns the slot counts into cumulative bucket counts.
 */
#include "metrics/metric_primitives.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/json/gofmt.h"

namespace tavelo::metrics {

std::string_view String(MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kHistogram:
      return "histogram";
  }
  // Reached only for a value outside the three enumerators, which an enum can still hold after a
  // cast.
  return "";
}

namespace {

bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

}  // namespace

Result<void> ValidateMetricName(std::string_view name) {
  // The empty test must come first, since front() on an empty view is undefined. The loop starts
  // at 1 because the first character is checked here under the stricter rule without digits.
  bool ok = !name.empty() && IsNameStart(name.front());
  for (std::size_t i = 1; ok && i < name.size(); ++i) ok = IsNameChar(name[i]);
  if (!ok) {
    return fail(fmt::format("invalid metric name {}: must match [a-zA-Z_][a-zA-Z0-9_]*",
                            base::GoQuote(name)));
  }
  return {};
}

void FatalMetricsError(std::string_view message) {
  std::string line(message);
  line += '\n';
  // One write, so the line stays whole even when other threads are writing.
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  // Ends the process without running destructors or atexit handlers, so nothing buffered elsewhere
  // is flushed.
  std::_Exit(1);
}

Counter::Counter(std::string name, std::string help)
    : name_(std::move(name)), help_(std::move(help)) {}

void Counter::AddFloat(double delta) {
  if (std::isnan(delta)) return;
  // 2^63 is exactly representable; anything at or beyond it (and below -2^63) saturates
  // instead of the undefined float-to-integer conversion.
  constexpr double kLimit = 9223372036854775808.0;
  int64_t whole;
  if (delta >= kLimit) {
    whole = std::numeric_limits<int64_t>::max();
  } else if (delta < -kLimit) {
    whole = std::numeric_limits<int64_t>::min();
  } else {
    whole = static_cast<int64_t>(delta);  // truncates toward zero
  }
  // The conversion to unsigned wraps modulo 2^64, so adding a negative amount subtracts: a delta
  // of -3.7 becomes -3, and a counter at 10 goes to 7.
  value_.fetch_add(static_cast<uint64_t>(whole), std::memory_order_relaxed);
}

Gauge::Gauge(std::string name, std::string help) : name_(std::move(name)), help_(std::move(help)) {}

void Gauge::Set(double v) { bits_.store(std::bit_cast<uint64_t>(v), std::memory_order_relaxed); }

void Gauge::Add(double delta) {
  uint64_t old_bits = bits_.load(std::memory_order_relaxed);
  // A failed exchange reloads old_bits with the current value, so each retry adds delta to the
  // newest value and no concurrent update is lost.
  while (!bits_.compare_exchange_weak(
      old_bits, std::bit_cast<uint64_t>(std::bit_cast<double>(old_bits) + delta),
      std::memory_order_relaxed)) {
  }
}

double Gauge::Get() const { return std::bit_cast<double>(bits_.load(std::memory_order_relaxed)); }

const std::vector<double>& DefaultBuckets() {
  // Built once, on the first call, even when several threads arrive together; the reference stays
  // valid afterwards.
  static const std::vector<double> kBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                              0.5,   1,    2.5,   5,    10};
  return kBounds;
}

Histogram::Histogram(std::string name, std::string help, std::vector<double> bounds)
    : name_(std::move(name)),
      help_(std::move(help)),
      buckets_(bounds.empty() ? DefaultBuckets() : std::move(bounds)) {
  // NaN is left out because it compares false with everything, which would break the ordering that
  // sort and lower_bound rely on.
  for (double b : buckets_)
    if (!std::isnan(b)) sorted_.push_back(b);
  std::sort(sorted_.begin(), sorted_.end());
  sorted_.erase(std::unique(sorted_.begin(), sorted_.end()), sorted_.end());
  // Maps each given bound to its distinct sorted one, so order and repeats survive in the
  // snapshot: bounds 5, 1, 5 give sorted_ 1, 5 and rank_ 1, 0, 1.
  for (double b : buckets_) {
    rank_.push_back(
        std::isnan(b)
            ? sorted_.size()
            : std::size_t(std::lower_bound(sorted_.begin(), sorted_.end(), b) - sorted_.begin()));
  }
  // Each shard needs one cell for the sum, one per distinct bound and one for values above them
  // all, rounded up to whole lines. The 11 default bounds need 13 cells, which at 8 per line take
  // 2 lines per shard.
  linesPerShard_ = (sorted_.size() + 2 + kPerLine - 1) / kPerLine;
  lines_ = std::make_unique<Line[]>(kShards * linesPerShard_);
}

void Histogram::Observe(double v) {
  // The first bound at or above v; every later bound counts v too, which the read adds up.
  const std::size_t i =
      std::isnan(v)
          ? sorted_.size()
          : std::size_t(std::lower_bound(sorted_.begin(), sorted_.end(), v) - sorted_.begin());
  // Threads take shards in turn at their first observation and keep that shard for every
  // histogram. With 4 shards the fifth thread shares with the first, so the cells must still be
  // updated atomically.
  static std::atomic<std::size_t> next_shard{0};
  thread_local const std::size_t shard =
      next_shard.fetch_add(1, std::memory_order_relaxed) % kShards;
  // Cell 0 is the sum, so slot i lives in cell 1 + i. With the default bounds, 0.3 finds 0.5 at
  // index 6 and adds to cell 7.
  Cell(shard, 1 + i).fetch_add(1, std::memory_order_relaxed);
  std::atomic<uint64_t>& sum = Cell(shard, 0);
  uint64_t old_bits = sum.load(std::memory_order_relaxed);
  while (!sum.compare_exchange_weak(old_bits,
                                    std::bit_cast<uint64_t>(std::bit_cast<double>(old_bits) + v),
                                    std::memory_order_relaxed)) {
  }
}

HistogramSnapshot Histogram::GetSnapshot() const {
  HistogramSnapshot s;
  s.Name = name_;
  s.Help = help_;
  // Observations that land while the buckets are read show up in some buckets only (or in
  // the sum only) until the next read; the count is always the +Inf bucket's.
  std::vector<uint64_t> cumulative(sorted_.size() + 1);
  // Carried over from slot to slot, which makes the counts cumulative: slots holding 2, 3 and 1
  // become 2, 5 and 6.
  uint64_t running = 0;
  double sum = 0;
  for (std::size_t i = 0; i <= sorted_.size(); ++i) {
    for (std::size_t sh = 0; sh < kShards; ++sh)
      running += Cell(sh, 1 + i).load(std::memory_order_relaxed);
    cumulative[i] = running;
  }
  for (std::size_t sh = 0; sh < kShards; ++sh)
    sum += std::bit_cast<double>(Cell(sh, 0).load(std::memory_order_relaxed));
  s.Buckets.reserve(buckets_.size() + 1);
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    s.Buckets.push_back({buckets_[i], rank_[i] < sorted_.size() ? cumulative[rank_[i]] : 0});
  }
  s.Buckets.push_back({std::numeric_limits<double>::infinity(), running});
  s.Sum = sum;
  s.Count = running;
  return s;
}

void Histogram::Reset() {
  for (std::size_t sh = 0; sh < kShards; ++sh)
    for (std::size_t k = 0; k <= sorted_.size() + 1; ++k)
      Cell(sh, k).store(0, std::memory_order_relaxed);
}

std::shared_ptr<Counter> NewCounter(std::string name, std::string help) {
  if (auto ok = ValidateMetricName(name); !ok) FatalMetricsError(ok.error().message());
  return std::make_shared<Counter>(std::move(name), std::move(help));
}

std::shared_ptr<Gauge> NewGauge(std::string name, std::string help) {
  return std::make_shared<Gauge>(std::move(name), std::move(help));
}

std::shared_ptr<Histogram> NewHistogram(std::string name, std::string help,
                                        std::vector<double> bounds) {
  return std::make_shared<Histogram>(std::move(name), std::move(help), std::move(bounds));
}

}  // namespace tavelo::metrics
