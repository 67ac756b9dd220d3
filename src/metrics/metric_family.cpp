/*
 * Implements labelled metric families, in which one text key per label combination leads to a
 * child counter, gauge or histogram. Label maps and positional values are both turned into the
 * same escaped "name=value,name=value" form, which then finds or creates the child. For output the
 * key is walked back into pairs, either as exposition text or as a label map, so the key is the
 * sole record of a child's labels here. Key building and key walking must therefore agree on
 * escaping and order.
 */
#include "metrics/metric_family.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

#include "base/json/gofmt.h"
#include "metrics/text_exposition.h"

namespace tavelo::metrics {

namespace {

// Escapes the three characters that structure a key, so the value "a,b" is stored as "a\,b" and
// can't be taken for the start of another pair.
void AppendKeyPart(std::string& key, std::string_view part) {
  for (char c : part) {
    if (c == '\\' || c == ',' || c == '=') key += '\\';
    key += c;
  }
}

// Walks the pairs of a child key, unescaping names and values: f(name, value).
template <typename F>
void ForEachKeyPair(std::string_view key, F f) {
  if (key.empty()) return;
  std::string name, value;
  bool in_value = false;
  // Ends one pair at a comma or at the end of the key. A piece without "=" is dropped, while
  // "name=" is passed on with an empty value.
  auto finish_piece = [&] {
    if (in_value) f(name, value);
    name.clear();
    value.clear();
    in_value = false;
  };
  for (std::size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    // The character after a backslash is taken literally, whatever it is. A lone backslash at the
    // very end falls through and is kept as text.
    if (c == '\\' && i + 1 < key.size()) {
      (in_value ? value : name) += key[++i];
    } else if (c == ',') {
      finish_piece();
    } else if (c == '=' && !in_value) {
      in_value = true;
    } else {
      (in_value ? value : name) += c;
    }
  }
  // The last pair has no comma after it, so it is handed over here.
  finish_piece();
}

// The key's own escaping is undone by the walk before AppendLabelValue writes the value for the
// exposition format; copying the key directly would mix the two. An empty key adds nothing, so the
// callers print "name{}".
void AppendLabelText(std::string& out, std::string_view key) {
  bool first = true;
  ForEachKeyPair(key, [&](const std::string& name, const std::string& value) {
    if (!first) out += ',';
    first = false;
    out += name;
    out += "=\"";
    AppendLabelValue(out, value);
    out += '"';
  });
}

}  // namespace

// Pairs follow the iteration order of labels. That has to be ascending by name, as in
// KeyForValues, or With and WithLabelValues would reach different children for the same labels.
std::string makeKey(const Labels& labels) {
  std::string key;
  for (const auto& [name, value] : labels) {
    if (!key.empty()) key += ',';  // every pair leaves at least its "="
    AppendKeyPart(key, name);
    key += '=';
    AppendKeyPart(key, value);
  }
  return key;
}

Labels keyToLabels(std::string_view key) {
  Labels labels;
  ForEachKeyPair(key, [&](const std::string& name, const std::string& value) {
    // If a name occurs twice in the key, the later value wins.
    labels.insert_or_assign(name, value);
  });
  return labels;
}

std::string keyToLabelString(std::string_view key) {
  std::string out;
  AppendLabelText(out, key);
  return out;
}

namespace detail {

template <typename Child>
Family<Child>::Family(std::string_view kind, std::string name, std::string help,
                      std::vector<std::string> label_names)
    : kind_(kind),
      name_(std::move(name)),
      help_(std::move(help)),
      label_names_(std::move(label_names)) {
  // Sorts positions rather than names, because values arrive in declaration order and must still
  // be found by index.
  std::vector<std::size_t> order(label_names_.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return label_names_[a] < label_names_[b]; });
  for (std::size_t i = 0; i < order.size(); ++i) {
    // The stable sort keeps equal names in declaration order, so the last one wins. Names {"b",
    // "a", "b"} sort to positions {1, 0, 2}, and key_order_ becomes {1, 2}.
    const bool repeated_later =
        i + 1 < order.size() && label_names_[order[i]] == label_names_[order[i + 1]];
    if (!repeated_later) key_order_.push_back(order[i]);
  }
}

// The lock ends with the call, but the pointer goes on to the caller, so it is good just as long
// as the family keeps that child.
template <typename Child>
const Child* Family<Child>::Find(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = children_.find(key);
  return it == children_.end() ? nullptr : it->second.get();
}

template <typename Child>
std::string Family<Child>::KeyForValues(std::span<const std::string_view> values) const {
  // The count must match before values is indexed below. A repeated label name still needs a value
  // of its own, though an earlier one is ignored.
  if (values.size() != label_names_.size()) {
    FatalMetricsError(fmt::format("{} {}: expected {} label values, got {}", kind_,
                                  base::GoQuote(name_), label_names_.size(), values.size()));
  }
  // Allows two characters per pair, for "=" and ",". For method=GET and path=/x that is 4 + 9 + 6
  // = 19, one more than the key's 18. Escapes aren't counted and may make the string grow.
  std::size_t size = key_order_.size() * 2;
  for (std::size_t idx : key_order_) size += label_names_[idx].size() + values[idx].size();
  std::string key;
  key.reserve(size);
  for (std::size_t idx : key_order_) {
    if (!key.empty()) key += ',';
    AppendKeyPart(key, label_names_[idx]);
    key += '=';
    AppendKeyPart(key, values[idx]);
  }
  return key;
}

// The member templates are defined in this source file, so other files can link to them just for
// the child types listed here. A new child type needs its own line.
template class Family<Counter>;
template class Family<Gauge>;
template class Family<Histogram>;

}  // namespace detail

namespace {

// The span points into the caller's temporary list, which lasts until the full call expression
// ends. It must be used up within that call, as KeyForValues does by copying into the key.
std::span<const std::string_view> AsViews(std::initializer_list<std::string_view> values) {
  return {values.begin(), values.size()};
}

}  // namespace

// ---- CounterVec

CounterVec::CounterVec(std::string name, std::string help, std::vector<std::string> label_names)
    : Family("CounterVec", std::move(name), std::move(help), std::move(label_names)) {}

// The name is checked when a child is built, not when the family is, so a bad counter name stops
// the process at that point.
Counter& CounterVec::ChildFor(std::string key) {
  return FindOrCreate(std::move(key), [this] {
    if (auto ok = ValidateMetricName(name_); !ok) FatalMetricsError(ok.error().message());
    return std::make_unique<Counter>(name_, help_);
  });
}

Counter& CounterVec::With(const Labels& labels) { return ChildFor(makeKey(labels)); }

Counter& CounterVec::WithLabelValues(std::initializer_list<std::string_view> values) {
  return ChildFor(KeyForValues(AsViews(values)));
}

Counter& CounterVec::WithLabelValues(std::span<const std::string_view> values) {
  return ChildFor(KeyForValues(values));
}

// Looks up without creating, so reading an unknown label combination gives 0 and adds no line to
// the output.
uint64_t CounterVec::Get(const Labels& labels) const {
  const Counter* c = Find(makeKey(labels));
  return c ? c->Get() : 0;
}

void CounterVec::writePrometheus(std::string& out) const {
  // The head is written even when the family has no children yet.
  AppendMetricHead(out, name_, help_, MetricType::kCounter);
  ForEachChild([&](const std::string& key, const Counter& c) {
    out += name_;
    out += '{';
    AppendLabelText(out, key);
    out += "} ";
    // The count passes through a double, which is exact up to 2^53; zero decimals print it as a
    // whole number.
    AppendFixed(out, static_cast<double>(c.Get()), 0);
    out += '\n';
  });
  out += '\n';
}

void CounterVec::getAllMetrics(std::vector<MetricSnapshot>& out) const {
  ForEachChild([&](const std::string& key, const Counter& c) {
    out.push_back({name_, MetricType::kCounter, static_cast<double>(c.Get()), 0, keyToLabels(key)});
  });
}

// ---- GaugeVec

GaugeVec::GaugeVec(std::string name, std::string help, std::vector<std::string> label_names)
    : Family("GaugeVec", std::move(name), std::move(help), std::move(label_names)) {}

// Unlike ChildFor of CounterVec, this makes no name check of its own.
Gauge& GaugeVec::ChildFor(std::string key) {
  return FindOrCreate(std::move(key), [this] { return std::make_unique<Gauge>(name_, help_); });
}

Gauge& GaugeVec::With(const Labels& labels) { return ChildFor(makeKey(labels)); }

Gauge& GaugeVec::WithLabelValues(std::initializer_list<std::string_view> values) {
  return ChildFor(KeyForValues(AsViews(values)));
}

Gauge& GaugeVec::WithLabelValues(std::span<const std::string_view> values) {
  return ChildFor(KeyForValues(values));
}

// A result of 0 can mean either a missing child or a gauge that stands at 0.
double GaugeVec::Get(const Labels& labels) const {
  const Gauge* g = Find(makeKey(labels));
  return g ? g->Get() : 0;
}

void GaugeVec::writePrometheus(std::string& out) const {
  AppendMetricHead(out, name_, help_, MetricType::kGauge);
  ForEachChild([&](const std::string& key, const Gauge& g) {
    out += name_;
    out += '{';
    AppendLabelText(out, key);
    out += "} ";
    AppendShortest(out, g.Get());
    out += '\n';
  });
  out += '\n';
}

void GaugeVec::getAllMetrics(std::vector<MetricSnapshot>& out) const {
  ForEachChild([&](const std::string& key, const Gauge& g) {
    out.push_back({name_, MetricType::kGauge, g.Get(), 0, keyToLabels(key)});
  });
}

// ---- HistogramVec

HistogramVec::HistogramVec(std::string name, std::string help, std::vector<std::string> label_names,
                           std::vector<double> bounds)
    : Family("HistogramVec", std::move(name), std::move(help), std::move(label_names)),
      buckets_(std::move(bounds)) {}

// The family's bounds go to each child, so children differ in labels but not in buckets.
Histogram& HistogramVec::ChildFor(std::string key) {
  return FindOrCreate(std::move(key),
                      [this] { return std::make_unique<Histogram>(name_, help_, buckets_); });
}

Histogram& HistogramVec::With(const Labels& labels) { return ChildFor(makeKey(labels)); }

Histogram& HistogramVec::WithLabelValues(std::initializer_list<std::string_view> values) {
  return ChildFor(KeyForValues(AsViews(values)));
}

Histogram& HistogramVec::WithLabelValues(std::span<const std::string_view> values) {
  return ChildFor(KeyForValues(values));
}

void HistogramVec::writePrometheus(std::string& out) const {
  AppendMetricHead(out, name_, help_, MetricType::kHistogram);
  ForEachChild([&](const std::string& key, const Histogram& h) {
    // One snapshot supplies all of this child's sample lines, so they don't come from separate
    // reads while observations continue.
    const HistogramSnapshot s = h.GetSnapshot();
    std::string labels;
    AppendLabelText(labels, key);
    AppendHistogramSamples(out, name_, &labels, s);
  });
  out += '\n';
}

void HistogramVec::getAllMetrics(std::vector<MetricSnapshot>& out) const {
  ForEachChild([&](const std::string& key, const Histogram& h) {
    const HistogramSnapshot s = h.GetSnapshot();
    // A histogram is reduced to its sum as the value, with the observation count beside it;
    // counters and gauges put 0 in that field.
    out.push_back({name_, MetricType::kHistogram, s.Sum, s.Count, keyToLabels(key)});
  });
}

std::shared_ptr<CounterVec> NewCounterVec(std::string name, std::string help,
                                          std::vector<std::string> label_names) {
  return std::make_shared<CounterVec>(std::move(name), std::move(help), std::move(label_names));
}

std::shared_ptr<GaugeVec> NewGaugeVec(std::string name, std::string help,
                                      std::vector<std::string> label_names) {
  return std::make_shared<GaugeVec>(std::move(name), std::move(help), std::move(label_names));
}

std::shared_ptr<HistogramVec> NewHistogramVec(std::string name, std::string help,
                                              std::vector<std::string> label_names,
                                              std::vector<double> bounds) {
  return std::make_shared<HistogramVec>(std::move(name), std::move(help), std::move(label_names),
                                        std::move(bounds));
}

}  // namespace tavelo::metrics
