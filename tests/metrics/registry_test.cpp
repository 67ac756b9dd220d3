/*
 * Pins down the behaviour of the metric types and their registry, mostly by running tables of
 * inputs against expected results. Updates go to plain metrics directly, or to family children
 * that WithLabelValues and With create on demand under a key built from the labels. Results come
 * back through Get, snapshots, getAllMetrics or the registry's GetAllMetrics and RenderText.
 * Refusals come in two forms: error results, checked in place, and process exits with code 1,
 * which need death tests. The last test puts the same updates under contention from several
 * threads.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <thread>

#include "metrics/metrics_registry.h"

namespace tavelo::metrics {
namespace {

TEST(ValidateMetricNameTest, AcceptsOnlyThePattern) {
  struct Case {
    std::string name;
    bool ok;
  };
  // A digit is refused only in first place: a1_b passes and 1a fails. The colon is refused
  // although Prometheus itself allows it in metric names, and é shows that letters means ASCII
  // letters.
  const Case cases[] = {
      {"_x", true},   {"a1_b", true}, {"ABC_def_9", true}, {"1a", false},  {"a-b", false},
      {"a:b", false}, {"a.b", false}, {"", false},         {"a b", false}, {"é", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidateMetricName(c.name).has_value(), c.ok) << c.name;
  }
}

TEST(ValidateMetricNameTest, MessageQuotesTheName) {
  struct Case {
    std::string name;
    std::string quoted;
  };
  const Case cases[] = {
      {"a-b", R"("a-b")"},
      {"", R"("")"},
      {"q\"\\", R"("q\"\\")"},
      {std::string("t\tn\n\x01\x7f", 6), R"("t\tn\n\x01\x7f")"},
      {"\xff", R"("\xff")"},
      {"caf\xc3\xa9-", "\"caf\xc3\xa9-\""},
      {"nb\xc2\xa0", R"("nb\u00a0")"},
  };
  for (const Case& c : cases) {
    auto r = ValidateMetricName(c.name);
    // Stops here if a name is accepted, because the next check reads error(), which needs a failed
    // result.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "invalid metric name " + c.quoted + ": must match [a-zA-Z_][a-zA-Z0-9_]*");
  }
}

TEST(RegistryTest, RefusesSecondNamePerKindWithItsText) {
  MetricsRegistry r("agent");
  struct Case {
    AnyMetric first, second;
    std::string error;
  };
  const Case cases[] = {
      {NewCounter("m", ""), NewCounter("m", ""), "counter m already registered"},
      {NewGauge("m", ""), NewGauge("m", ""), "gauge m already registered"},
      {NewHistogram("m", ""), NewHistogram("m", ""), "histogram m already registered"},
      {NewCounterVec("m", "", {}), NewCounterVec("m", "", {}), "counterVec m already registered"},
      {NewGaugeVec("m", "", {}), NewGaugeVec("m", "", {}), "gaugeVec m already registered"},
      {NewHistogramVec("m", "", {}), NewHistogramVec("m", "", {}),
       "histogramVec m already registered"},
  };
  // One name across all six kinds: each kind has its own map, so every first one succeeds.
  for (const Case& c : cases) EXPECT_TRUE(r.Register(c.first).has_value());
  // Runs only after all six first registrations are in, so each refusal must name its own kind
  // even though the other five kinds hold an "m" too.
  for (const Case& c : cases) {
    auto second = r.Register(c.second);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message(), c.error);
  }
  EXPECT_EQ(r.GetAllMetrics().size(), 3u);  // the three plain ones; families have no child
}

// The refused counter remains a working object, but its updates reach nobody: the text shows the 2
// added to the first one, never 5 or 7, and keeps the first help text.
TEST(RegistryTest, DuplicateKeepsTheFirstMetric) {
  MetricsRegistry r("agent");
  auto first = NewCounter("tavelo_enrolls_total", "first");
  auto second = NewCounter("tavelo_enrolls_total", "second");
  ASSERT_TRUE(r.RegisterCounter(first).has_value());
  ASSERT_FALSE(r.RegisterCounter(second).has_value());
  first->Add(2);
  second->Add(5);
  EXPECT_EQ(r.RenderText(),
            "# HELP tavelo_enrolls_total first\n# TYPE tavelo_enrolls_total counter\n"
            "tavelo_enrolls_total 2\n\n");
}

// An empty pointer counts as success and leaves nothing behind that a later reading or rendering
// would have to follow. Register takes a variant, so the empty pointer needs its type spelled out;
// RegisterHistogramVec has only one type to choose from.
TEST(RegistryTest, EmptyReferenceIsAcceptedAndAddsNothing) {
  MetricsRegistry r("svc");
  EXPECT_TRUE(r.Register(std::shared_ptr<Gauge>()).has_value());
  EXPECT_TRUE(r.RegisterHistogramVec(nullptr).has_value());
  EXPECT_TRUE(r.GetAllMetrics().empty());
  EXPECT_EQ(r.RenderText(), "");
  EXPECT_EQ(r.Service(), "svc");
}

// GoogleTest runs suites whose names end in DeathTest before the others, which keeps these
// process-spawning tests ahead of the one that starts threads. Keep the suffix when renaming.
TEST(RegistryDeathTest, MustRegisterStopsAtTheFirstConflict) {
  EXPECT_EXIT(
      {
        MetricsRegistry r("agent");
        r.MustRegister({NewGaugeVec("x", "", {}), NewGaugeVec("x", "", {})});
      },
      ::testing::ExitedWithCode(1), "gaugeVec x already registered");
}

TEST(RegistryDeathTest, InvalidCounterNameStopsAtCreation) {
  EXPECT_EXIT(NewCounter("bad-name", ""), ::testing::ExitedWithCode(1),
              "invalid metric name \"bad-name\"");
}

// The family is built outside EXPECT_EXIT on purpose: if creation checked the name, the test
// process itself would exit. Only creating the first child brings the name check into play.
TEST(RegistryDeathTest, InvalidCounterFamilyNameStopsAtFirstChild) {
  auto family = NewCounterVec("bad:name", "", {"a"});  // no check at creation
  EXPECT_EXIT(family->WithLabelValues({"x"}), ::testing::ExitedWithCode(1),
              "invalid metric name \"bad:name\"");
}

// Covers too few values, too many, and a value for a family without labels. Each EXPECT_EXIT runs
// its statement in a separate process, so one test can check three exits.
TEST(RegistryDeathTest, WrongLabelValueCountStops) {
  auto c = NewCounterVec("c", "", {"a", "b"});
  auto g = NewGaugeVec("g", "", {"a"});
  auto h = NewHistogramVec("h", "", {});
  EXPECT_EXIT(c->WithLabelValues({"x"}), ::testing::ExitedWithCode(1),
              "CounterVec \"c\": expected 2 label values, got 1");
  EXPECT_EXIT(g->WithLabelValues({"x", "y"}), ::testing::ExitedWithCode(1),
              "GaugeVec \"g\": expected 1 label values, got 2");
  EXPECT_EXIT(h->WithLabelValues({"x"}), ::testing::ExitedWithCode(1),
              "HistogramVec \"h\": expected 0 label values, got 1");
}

TEST(CounterTest, AddFloatTruncatesSaturatesAndIgnoresNaN) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    uint64_t start;
    double delta;
    uint64_t want;
  };
  // The delta behaves as if cut towards zero, clamped to the int64 range and then added modulo
  // 2^64. So 10 with -2.9 adds -2 and gives 8, while 1e300 adds 2^63 - 1, not the uint64 maximum.
  // Minus infinity clamps to -2^63, which reads back as 2^63 from a zero start. The double 2^63 is
  // the first value too large, hence the cases on both sides of it.
  const Case cases[] = {
      {0, 2.9, 2},
      {0, 0.99, 0},
      {10, -2.9, 8},  // a negative delta takes away (two's complement)
      {0, -1, kMax},  // and wraps below zero
      {5, std::nan(""), 5},
      {5, -std::nan(""), 5},
      {0, 1e300, uint64_t{std::numeric_limits<int64_t>::max()}},
      {0, kInf, uint64_t{std::numeric_limits<int64_t>::max()}},
      {0, 9223372036854775808.0, uint64_t{std::numeric_limits<int64_t>::max()}},
      {0, 9223372036854774784.0, 9223372036854774784u},  // largest double below 2^63
      {0, -kInf, uint64_t{1} << 63},
      {0, -1e300, uint64_t{1} << 63},
  };
  for (const Case& c : cases) {
    Counter counter("c", "");
    counter.Add(c.start);
    counter.AddFloat(c.delta);
    EXPECT_EQ(counter.Get(), c.want) << c.start << " + " << c.delta;
  }
}

TEST(CounterTest, WrapsAtTheTopAndResets) {
  Counter c("c", "h");
  c.Add(std::numeric_limits<uint64_t>::max());
  c.Inc();
  EXPECT_EQ(c.Get(), 0u);
  c.Add(7);
  c.Reset();
  EXPECT_EQ(c.Get(), 0u);
  EXPECT_EQ(String(c.Type()), "counter");
}

// All the steps are exact in binary floating point, so plain equality is right here: 0.5 + 0.5 =
// 1, minus 2 is -1, then +1 +1 -1 ends at 0.
TEST(GaugeTest, Arithmetic) {
  Gauge g("g", "");
  EXPECT_EQ(g.Get(), 0);
  g.Add(0.5);
  g.Add(0.5);
  EXPECT_EQ(g.Get(), 1);
  g.Sub(2);
  EXPECT_EQ(g.Get(), -1);
  g.Inc();
  g.Inc();
  g.Dec();
  EXPECT_EQ(g.Get(), 0);
  // The two zeros compare equal, so EXPECT_EQ could not show that Reset replaced this one; the
  // sign bit can.
  g.Set(-0.0);
  g.Reset();
  EXPECT_FALSE(std::signbit(g.Get()));  // reset is +0.0, not the -0.0 set before
  EXPECT_EQ(String(g.Type()), "gauge");
}

// Gives the cumulative counts in the order of the bounds, with the +Inf bucket last, so a
// histogram with n given bounds yields n + 1 numbers.
std::vector<uint64_t> Counts(const Histogram& h) {
  std::vector<uint64_t> out;
  for (const auto& b : h.GetSnapshot().Buckets) out.push_back(b.Count);
  return out;
}

TEST(HistogramTest, ObserveCountsEveryBoundAtOrAboveTheValue) {
  struct Case {
    std::vector<double> bounds;
    double v;
    std::vector<uint64_t> want;
  };
  // Empty bounds select the defaults, eleven of them plus +Inf, hence twelve counts. Bounds are
  // inclusive: 1 counts under both bounds of 1. With bounds 1 and 0.5, the value 0.7 gives {1, 0,
  // 1}. NaN is below no bound, yet the last bucket still counts it.
  const Case cases[] = {
      {{}, 0.005, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {{}, 20, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {{}, 0.1, {0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1}},
      {{1, 0.5}, 0.7, {1, 0, 1}},  // unsorted bounds stay in their order
      {{1, 1}, 1, {1, 1, 1}},      // duplicates are kept and both count
      {{1, 5}, std::nan(""), {0, 0, 1}},
  };
  for (const Case& c : cases) {
    Histogram h("h", "", c.bounds);
    h.Observe(c.v);
    EXPECT_EQ(Counts(h), c.want) << c.v;
  }
}

// Observations counted once and summed up on reading give, for any bounds (unsorted,
// repeated, infinite, NaN) and any values (on a bound, infinite, NaN), what counting every
// bound at or above each value gives.
TEST(HistogramTest, BucketCountsMatchCountingEveryBound) {
  // The fixed seed makes every run draw the same rounds, so a failure can be repeated.
  std::mt19937_64 rng(7);
  const double kSpecial[] = {std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(), std::nan(""), 0.0, -0.0};
  auto pick = [&](double scale) {
    const uint64_t r = rng() % 10;
    if (r == 0) return kSpecial[rng() % std::size(kSpecial)];
    // The cast must come before the subtraction: in unsigned arithmetic 3 - 20 would wrap to a
    // huge number. Bounds become multiples of 0.5 from -10 to 10 and values multiples of 0.25 from
    // -5 to 5, all exact, so values often equal a bound.
    return double(int64_t(rng() % 41) - 20) * scale;  // small integers, so values hit bounds
  };
  for (int round = 0; round < 200; ++round) {
    // At least one bound is needed, since an empty list would select the default bounds and the
    // expected counts would have the wrong length.
    std::vector<double> bounds(1 + rng() % 8);
    for (double& b : bounds) b = pick(0.5);
    Histogram h("h", "", bounds);
    std::vector<uint64_t> want(bounds.size() + 1, 0);
    for (int i = 0; i < 50; ++i) {
      const double v = pick(0.25);
      h.Observe(v);
      for (size_t j = 0; j < bounds.size(); ++j)
        if (v <= bounds[j]) ++want[j];
      // Outside the bound comparison, so that NaN, for which every comparison is false, still
      // reaches the +Inf slot and the total.
      ++want.back();
    }
    ASSERT_EQ(Counts(h), want) << "round " << round;
    EXPECT_EQ(h.GetSnapshot().Count, want.back());
  }
}

TEST(HistogramTest, SnapshotAndReset) {
  Histogram h("h", "help", {1, 5});
  h.Observe(0.5);
  h.Observe(3);
  HistogramSnapshot s = h.GetSnapshot();
  EXPECT_EQ(s.Name, "h");
  EXPECT_EQ(s.Help, "help");
  ASSERT_EQ(s.Buckets.size(), 3u);
  EXPECT_EQ(s.Buckets[0].Bound, 1);
  EXPECT_EQ(s.Buckets[1].Bound, 5);
  EXPECT_TRUE(std::isinf(s.Buckets[2].Bound));
  EXPECT_EQ(s.Sum, 3.5);
  EXPECT_EQ(s.Count, 2u);
  // Once NaN is in the sum no later observation can remove it, so the Reset below has to overwrite
  // the sum. The bounds survive the reset: three counts remain, all zero.
  h.Observe(std::nan(""));
  EXPECT_TRUE(std::isnan(h.GetSnapshot().Sum));
  h.Reset();
  EXPECT_EQ(Counts(h), (std::vector<uint64_t>{0, 0, 0}));
  EXPECT_EQ(h.GetSnapshot().Sum, 0);
  EXPECT_EQ(h.GetSnapshot().Count, 0u);
}

// WithLabelValues takes values in the declared order (status, method, path) and Inc takes pairs by
// name. Both reach one child, whose count becomes 2, because the key lists the pairs sorted by
// label name.
TEST(FamilyTest, ChildKeysFollowLabelNameOrder) {
  auto f = NewCounterVec("tavelo_http_requests_total", "", {"status", "method", "path"});
  f->WithLabelValues({"200", "GET", "/metrics"}).Inc();
  f->Inc({{"method", "GET"}, {"path", "/metrics"}, {"status", "200"}});
  EXPECT_EQ(makeKey({{"status", "200"}, {"method", "GET"}, {"path", "/metrics"}}),
            "method=GET,path=/metrics,status=200");
  EXPECT_EQ(f->Get({{"method", "GET"}, {"path", "/metrics"}, {"status", "200"}}), 2u);
  std::vector<MetricSnapshot> snaps;
  f->getAllMetrics(snaps);
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].Labels, (Labels{{"method", "GET"}, {"path", "/metrics"}, {"status", "200"}}));
}

// Three names need three values, but the second "a" overwrites the first: 1 gives way to 3, and
// the child is found under a=3, b=2.
TEST(FamilyTest, RepeatedLabelNameTakesTheLastValue) {
  auto f = NewGaugeVec("g", "", {"a", "b", "a"});
  f->WithLabelValues({"1", "2", "3"}).Set(4);
  EXPECT_EQ(f->Get({{"a", "3"}, {"b", "2"}}), 4);
}

// With does not compare the given names with the family's own, so a missing or unknown label makes
// a separate child instead of stopping the process.
TEST(FamilyTest, EmptyAndUnknownLabelsStillMakeChildren) {
  auto f = NewGaugeVec("g", "", {"a"});
  f->With({}).Set(1);
  f->With({{"zzz", "v"}}).Set(2);
  EXPECT_EQ(f->Get({}), 1);
  EXPECT_EQ(f->Get({{"zzz", "v"}}), 2);
  std::vector<MetricSnapshot> snaps;
  f->getAllMetrics(snaps);
  EXPECT_EQ(snaps.size(), 2u);
}

// Reading an absent child gives zero and must not add a reading to the output.
TEST(FamilyTest, GetNeverCreates) {
  auto c = NewCounterVec("c", "", {"a"});
  auto g = NewGaugeVec("g", "", {"a"});
  EXPECT_EQ(c->Get({{"a", "x"}}), 0u);
  EXPECT_EQ(g->Get({{"a", "x"}}), 0);
  std::vector<MetricSnapshot> snaps;
  c->getAllMetrics(snaps);
  g->getAllMetrics(snaps);
  EXPECT_TRUE(snaps.empty());
}

TEST(FamilyTest, ChildrenKeepTheFamilyNameAndBounds) {
  auto h = NewHistogramVec("h", "help", {"a"}, {2, 4});
  Histogram& child = h->WithLabelValues({"x"});
  EXPECT_EQ(child.Name(), "h");
  EXPECT_EQ(child.Help(), "help");
  EXPECT_EQ(child.GetSnapshot().Buckets.size(), 3u);
  EXPECT_EQ(&child, &h->With({{"a", "x"}}));  // the same child, never a second one
  auto d = NewHistogramVec("d", "", {"a"});
  EXPECT_EQ(d->WithLabelValues({"x"}).GetSnapshot().Buckets.size(), 12u);  // default bounds
}

// Label values holding the key's own separators must neither merge two label sets into one
// child nor split one value into several pairs.
TEST(ChildKeyTest, SeparatorsInValuesStayWhole) {
  // Each group would collide under a weaker key. Without escaping, the first two both give
  // a=x,b=y. If commas were escaped but backslashes were not, the first and third would both give
  // a=x\,b=y. The pairs (a=b, c) and (a, b=c) would both give a=b=c.
  const Labels cases[] = {
      {{"a", "x,b=y"}},
      {{"a", "x"}, {"b", "y"}},
      {{"a", "x\\"}, {"b", "y"}},
      {{"a", "x\\,b=y"}},
      {{"a", "="}, {"b", ","}},
      {{"a", "==,,\\\\"}},
      {{"a", ""}},
      {{"", ""}},
      {{"a=b", "c"}},
      {{"a", "b=c"}},
      {{"path", "/a,b"}, {"status", "200"}},
      {},
  };
  std::set<std::string> keys;
  for (const Labels& labels : cases) {
    const std::string key = makeKey(labels);
    EXPECT_TRUE(keys.insert(key).second) << "key shared: " << key;
    EXPECT_EQ(keyToLabels(key), labels) << key;
  }
  // Different amounts make a merge visible: one shared child would read 6 through both Gets.
  auto f = NewCounterVec("c", "", {"a", "b"});
  f->With({{"a", "x,b=y"}}).Inc();
  f->With({{"a", "x"}, {"b", "y"}}).Add(5);
  EXPECT_EQ(f->Get({{"a", "x,b=y"}}), 1u);
  EXPECT_EQ(f->Get({{"a", "x"}, {"b", "y"}}), 5u);
  // The same label set through both doors gives one key.
  EXPECT_EQ(&f->WithLabelValues({"p,q", "r=s"}), &f->With({{"a", "p,q"}, {"b", "r=s"}}));
}

// A piece is split at its first equals sign, so b=2=3 yields the value 2=3, while junk is dropped.
TEST(ChildKeyTest, KeyToLabelsSkipsPiecesWithoutEquals) {
  EXPECT_EQ(keyToLabels(""), Labels{});
  EXPECT_EQ(keyToLabels("a=1,junk,b=2=3"), (Labels{{"a", "1"}, {"b", "2=3"}}));
}

TEST(RegistryTest, GetAllMetricsListsEveryReadingInKindOrder) {
  MetricsRegistry r("agent");
  EXPECT_TRUE(r.GetAllMetrics().empty());
  auto hv = NewHistogramVec("hv", "", {"k"});
  auto gv = NewGaugeVec("gv", "", {"k"});
  auto cv = NewCounterVec("cv", "", {"k"});
  auto h = NewHistogram("h", "", {1});
  auto g = NewGauge("g", "");
  auto c = NewCounter("c", "");
  // Registered in the reverse of the expected order, so the result cannot simply echo registration
  // order.
  r.MustRegister({hv, gv, cv, h, g, c});
  c->Add(3);
  g->Set(-2.5);
  h->Observe(0.25);
  h->Observe(4);
  cv->WithLabelValues({"x"}).Add(9);
  gv->WithLabelValues({"y"}).Set(7);
  hv->WithLabelValues({"z"}).Observe(1.5);
  std::vector<MetricSnapshot> s = r.GetAllMetrics();
  ASSERT_EQ(s.size(), 6u);
  // Plain metrics come first, then family children, each group as counter, gauge, histogram. For a
  // histogram Value holds the sum and Count the observations: 0.25 + 4 gives 4.25 with 2. Other
  // kinds leave Count at 0.
  const std::tuple<std::string, MetricType, double, uint64_t, Labels> want[] = {
      {"c", MetricType::kCounter, 3, 0, {}},
      {"g", MetricType::kGauge, -2.5, 0, {}},
      {"h", MetricType::kHistogram, 4.25, 2, {}},
      {"cv", MetricType::kCounter, 9, 0, {{"k", "x"}}},
      {"gv", MetricType::kGauge, 7, 0, {{"k", "y"}}},
      {"hv", MetricType::kHistogram, 1.5, 1, {{"k", "z"}}},
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    EXPECT_EQ(std::tie(s[i].Name, s[i].Type, s[i].Value, s[i].Count, s[i].Labels), want[i]);
  }
}

// Many threads updating the same metrics, and racing to create the same children, lose no
// update and make no second child.
TEST(ConcurrencyTest, ParallelUpdatesAddUpExactly) {
  constexpr int kThreads = 8;
  // Must stay a multiple of 16, or the children below would not get equal shares: 20000 / 16 =
  // 1250 per thread and child.
  constexpr int kPerThread = 20000;
  auto c = NewCounter("c", "");
  auto g = NewGauge("g", "");
  auto h = NewHistogram("h", "", {0.5});
  auto cv = NewCounterVec("cv", "", {"k"});
  auto hv = NewHistogramVec("hv", "", {"k"}, {1});
  {
    // Each jthread joins when this vector is destroyed at the end of the block, so the checks
    // below see finished totals.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is copied because the loop variable changes while the threads run; the
      // metrics are shared by reference.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          c->Inc();
          g->Add(1);
          h->Observe(i % 2 ? 0.25 : 1);
          cv->WithLabelValues({std::to_string(i % 16)}).Inc();
          // Adding t makes neighbouring threads start on different children, while each thread
          // still gives every child 5000 observations.
          hv->With({{"k", std::to_string((i + t) % 4)}}).Observe(1);
        }
      });
    }
  }
  constexpr uint64_t kTotal = uint64_t{kThreads} * kPerThread;
  EXPECT_EQ(c->Get(), kTotal);
  EXPECT_EQ(g->Get(), static_cast<double>(kTotal));
  HistogramSnapshot hs = h->GetSnapshot();
  EXPECT_EQ(hs.Count, kTotal);
  EXPECT_EQ(hs.Buckets[0].Count, kTotal / 2);
  // Half the values are 0.25 and half are 1, so the sum is 80000 * 1.25 = 100000. Every partial
  // sum is exact, so the order in which threads add does not matter.
  EXPECT_EQ(hs.Sum, kTotal / 2 * 1.25);
  std::vector<MetricSnapshot> snaps;
  cv->getAllMetrics(snaps);
  ASSERT_EQ(snaps.size(), 16u);
  for (const auto& s : snaps) EXPECT_EQ(s.Value, kTotal / 16);
  snaps.clear();
  hv->getAllMetrics(snaps);
  ASSERT_EQ(snaps.size(), 4u);
  for (const auto& s : snaps) EXPECT_EQ(s.Count, kTotal / 4);
}

}  // namespace
}  // namespace tavelo::metrics
