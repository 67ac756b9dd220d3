#include "metrics/metric_primitives.h"

#include <fmt/format.h>
#include <unistd.h>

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
  return "";
}

namespace {

bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

}  // namespace

Result<void> ValidateMetricName(std::string_view name) {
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
  value_.fetch_add(static_cast<uint64_t>(whole), std::memory_order_relaxed);
}

Gauge::Gauge(std::string name, std::string help) : name_(std::move(name)), help_(std::move(help)) {}

void Gauge::Set(double v) { bits_.store(std::bit_cast<uint64_t>(v), std::memory_order_relaxed); }

void Gauge::Add(double delta) {
  uint64_t old_bits = bits_.load(std::memory_order_relaxed);
  while (!bits_.compare_exchange_weak(
      old_bits, std::bit_cast<uint64_t>(std::bit_cast<double>(old_bits) + delta),
      std::memory_order_relaxed)) {
  }
}

double Gauge::Get() const { return std::bit_cast<double>(bits_.load(std::memory_order_relaxed)); }

const std::vector<double>& DefaultBuckets() {
  static const std::vector<double> kBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                              0.5,   1,    2.5,   5,    10};
  return kBounds;
}

Histogram::Histogram(std::string name, std::string help, std::vector<double> bounds)
    : name_(std::move(name)),
      help_(std::move(help)),
      buckets_(bounds.empty() ? DefaultBuckets() : std::move(bounds)),
      counts_(buckets_.size() + 1, 0) {}

void Histogram::Observe(double v) {
  std::lock_guard lock(mu_);
  sum_ += v;
  ++count_;
  // No early exit: the bounds need not be sorted, and every bound at or above v counts it.
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    if (v <= buckets_[i]) ++counts_[i];
  }
  ++counts_.back();
}

HistogramSnapshot Histogram::GetSnapshot() const {
  HistogramSnapshot s;
  s.Name = name_;
  s.Help = help_;
  s.Buckets.reserve(buckets_.size() + 1);
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < buckets_.size(); ++i) s.Buckets.push_back({buckets_[i], counts_[i]});
  s.Buckets.push_back({std::numeric_limits<double>::infinity(), counts_.back()});
  s.Sum = sum_;
  s.Count = count_;
  return s;
}

void Histogram::Reset() {
  std::lock_guard lock(mu_);
  counts_.assign(buckets_.size() + 1, 0);
  sum_ = 0;
  count_ = 0;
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
