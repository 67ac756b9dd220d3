// Labelled metric families: a CounterVec, GaugeVec or HistogramVec holds one child metric per
// label set, found by its child key and created on first use. Children are never removed,
// so a reference to one stays valid for the life of the family.
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/metric_primitives.h"

namespace tavelo::metrics {

// Label name to value; std::map keeps the names in byte order, the order of the child key.
using Labels = std::map<std::string, std::string>;

struct MetricSnapshot {
  std::string Name;
  MetricType Type;
  double Value = 0;    // counter value, gauge value or histogram sum
  uint64_t Count = 0;  // histogram observations; 0 for the others
  tavelo::metrics::Labels Labels;
};

// The child key: name=value pairs in label-name order joined by ",". A backslash, comma or
// equals sign inside a name or value is escaped with a backslash, so every key splits back
// into exactly the pairs it was made from and different label sets never share a key.
std::string makeKey(const Labels& labels);
// The pairs of a key; a piece without "=" is skipped.
Labels keyToLabels(std::string_view key);
// The label text of a sample line: name="value" pairs joined by "," (values escaped and made
// safe for the text format).
std::string keyToLabelString(std::string_view key);

namespace detail {

// What the three family kinds share: the child map under its read-write lock, and turning
// label values into the child key.
template <typename Child>
class Family {
 public:
  const std::string& Name() const { return name_; }
  const std::string& Help() const { return help_; }
  const std::vector<std::string>& LabelNames() const { return label_names_; }

 protected:
  Family(std::string_view kind, std::string name, std::string help,
         std::vector<std::string> label_names);

  // The existing child for `key`, or none; never creates.
  const Child* Find(std::string_view key) const;
  // The child for `key`, created by `make` under the write lock when missing.
  template <typename Make>
  Child& FindOrCreate(std::string key, Make make);
  // The key for label values paired with the label names by position; a wrong count stops
  // the process.
  std::string KeyForValues(std::span<const std::string_view> values) const;

  // Calls f(key, child) for every child under the read lock.
  template <typename F>
  void ForEachChild(F f) const {
    std::shared_lock lock(mu_);
    for (const auto& [key, child] : children_) f(key, *child);
  }

  std::string kind_;
  std::string name_;
  std::string help_;
  std::vector<std::string> label_names_;

 private:
  // Positions of label_names_ in key order; of repeated names the last one wins.
  std::vector<std::size_t> key_order_;
  mutable std::shared_mutex mu_;  // guards children_
  std::map<std::string, std::unique_ptr<Child>, std::less<>> children_;
};

template <typename Child>
template <typename Make>
Child& Family<Child>::FindOrCreate(std::string key, Make make) {
  {
    std::shared_lock lock(mu_);
    if (auto it = children_.find(key); it != children_.end()) return *it->second;
  }
  std::unique_lock lock(mu_);
  // Another caller may have created it between the two locks.
  auto [it, inserted] = children_.try_emplace(std::move(key));
  if (inserted) it->second = make();
  return *it->second;
}

}  // namespace detail

class CounterVec : public detail::Family<Counter> {
 public:
  CounterVec(std::string name, std::string help, std::vector<std::string> label_names);

  Counter& With(const Labels& labels);
  Counter& WithLabelValues(std::initializer_list<std::string_view> values);
  Counter& WithLabelValues(std::span<const std::string_view> values);
  void Inc(const Labels& labels) { With(labels).Inc(); }
  void Add(const Labels& labels, uint64_t delta) { With(labels).Add(delta); }
  // 0 when no child has these labels; never creates one.
  uint64_t Get(const Labels& labels) const;
  MetricType Type() const { return MetricType::kCounter; }

  void writePrometheus(std::string& buffer) const;
  void getAllMetrics(std::vector<MetricSnapshot>& out) const;

 private:
  Counter& ChildFor(std::string key);
};

class GaugeVec : public detail::Family<Gauge> {
 public:
  GaugeVec(std::string name, std::string help, std::vector<std::string> label_names);

  Gauge& With(const Labels& labels);
  Gauge& WithLabelValues(std::initializer_list<std::string_view> values);
  Gauge& WithLabelValues(std::span<const std::string_view> values);
  void Set(const Labels& labels, double v) { With(labels).Set(v); }
  void Add(const Labels& labels, double delta) { With(labels).Add(delta); }
  void Sub(const Labels& labels, double delta) { With(labels).Sub(delta); }
  double Get(const Labels& labels) const;
  MetricType Type() const { return MetricType::kGauge; }

  void writePrometheus(std::string& buffer) const;
  void getAllMetrics(std::vector<MetricSnapshot>& out) const;

 private:
  Gauge& ChildFor(std::string key);
};

class HistogramVec : public detail::Family<Histogram> {
 public:
  // `bounds` is handed to every child unchanged; children of a family without bounds get
  // the default bounds.
  HistogramVec(std::string name, std::string help, std::vector<std::string> label_names,
               std::vector<double> bounds);

  Histogram& With(const Labels& labels);
  Histogram& WithLabelValues(std::initializer_list<std::string_view> values);
  Histogram& WithLabelValues(std::span<const std::string_view> values);
  void Observe(const Labels& labels, double v) { With(labels).Observe(v); }
  const std::vector<double>& Buckets() const { return buckets_; }
  MetricType Type() const { return MetricType::kHistogram; }

  void writePrometheus(std::string& buffer) const;
  void getAllMetrics(std::vector<MetricSnapshot>& out) const;

 private:
  Histogram& ChildFor(std::string key);
  std::vector<double> buckets_;
};

std::shared_ptr<CounterVec> NewCounterVec(std::string name, std::string help,
                                          std::vector<std::string> label_names);
std::shared_ptr<GaugeVec> NewGaugeVec(std::string name, std::string help,
                                      std::vector<std::string> label_names);
std::shared_ptr<HistogramVec> NewHistogramVec(std::string name, std::string help,
                                              std::vector<std::string> label_names,
                                              std::vector<double> bounds = {});

}  // namespace tavelo::metrics
