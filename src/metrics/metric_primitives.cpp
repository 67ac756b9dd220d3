#include "metrics/metric_primitives.h"

#include <fmt/format.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "metrics/utf8_decode.h"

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

// Close to Go's notion of a printable character: letters, marks, numbers, punctuation and
// symbols print as they are; controls, format characters, separators other than the ASCII
// space and private-use characters are escaped. It only shapes error texts.
bool IsPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r <= 0xA0 || r == 0xAD || r == 0x1680) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF)
    return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || (r >= 0xFFF9 && r <= 0xFFFB) || r == 0xFFFE || r == 0xFFFF ||
      r >= 0xF0000)
    return false;
  return true;
}

}  // namespace

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const DecodedRune d = DecodeRune(text, i);
    if (!d.valid) {
      out += fmt::format("\\x{:02x}", static_cast<uint8_t>(text[i]));
    } else if (d.rune == '"' || d.rune == '\\') {
      out += '\\';
      out += static_cast<char>(d.rune);
    } else if (IsPrintable(d.rune)) {
      out.append(text.substr(i, d.width));
    } else {
      switch (d.rune) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (d.rune < 0x20 || d.rune == 0x7F) {
            out += fmt::format("\\x{:02x}", static_cast<uint32_t>(d.rune));
          } else if (d.rune < 0x10000) {
            out += fmt::format("\\u{:04x}", static_cast<uint32_t>(d.rune));
          } else {
            out += fmt::format("\\U{:08x}", static_cast<uint32_t>(d.rune));
          }
      }
    }
    i += d.width;
  }
  out += '"';
  return out;
}

Result<void> ValidateMetricName(std::string_view name) {
  bool ok = !name.empty() && IsNameStart(name.front());
  for (std::size_t i = 1; ok && i < name.size(); ++i) ok = IsNameChar(name[i]);
  if (!ok) {
    return fail(
        fmt::format("invalid metric name {}: must match [a-zA-Z_][a-zA-Z0-9_]*", QuoteText(name)));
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
