/*
 * Pins down the Prometheus text format byte for byte, from the smallest pieces up. The number and
 * label-value formatters are checked alone with tables, then a registry holding counters, gauges,
 * histograms and their labelled families is rendered and compared with the full expected text.
 * Later tests cover the writer callback, edge cases such as families without children, and the
 * HTTP handler that serves the same text. Since whole outputs are compared, a change to ordering,
 * blank lines or number style shows up in several tests at once.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "metrics/metrics_registry.h"
#include "metrics/shared_metrics.h"
#include "metrics/text_exposition.h"

namespace tavelo::metrics {
namespace {

// Used with both signs, as the text format spells the two infinities "+Inf" and "-Inf".
constexpr double kInf = std::numeric_limits<double>::infinity();

// Shortest means the fewest digits that read back to the same double, which is why 0.1 + 0.2 needs
// seventeen digits while 0.1-like values stay short.
TEST(NumberFormTest, Shortest) {
  struct Case {
    double v;
    std::string want;
  };
  // Neighbouring cases mark where the style switches: 0.0001 stays plain but 0.00001 becomes
  // 1e-05, and 999999 stays plain but 1000000 becomes 1e+06. Exponents have at least two digits,
  // and negative zero keeps its sign.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {0.5, "0.5"},
      {2.5, "2.5"},
      {0.005, "0.005"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.000123, "0.000123"},
      {86400, "86400"},
      {100000, "100000"},
      {123456, "123456"},
      {999999, "999999"},
      {1000000, "1e+06"},
      {1234567, "1.234567e+06"},
      {-1234567, "-1.234567e+06"},
      {-1, "-1"},
      {-0.25, "-0.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-300, "1e-300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {123.456, "123.456"},
      {kInf, "+Inf"},
      {-kInf, "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatShortest(c.v), c.want) << c.want;
}

// The fixed form never switches to an exponent, however large the value, and rounds the stored
// double rather than the decimal written in the source.
TEST(NumberFormTest, Fixed) {
  struct Case {
    double v;
    int decimals;
    std::string want;
  };
  // The literal 18446744073709551615.0 rounds to 2^64, one more than a 64-bit unsigned integer can
  // hold, so a formatter that went through such an integer would fail this case.
  const Case cases[] = {
      {0, 4, "0.0000"},
      {1.5, 4, "1.5000"},
      {3.5, 4, "3.5000"},
      {0.2, 4, "0.2000"},
      {0.00005, 4, "0.0001"},  // 0.00005 is stored a little above the half
      {0.00015, 4, "0.0001"},  // and this one a little below
      {-2.25, 4, "-2.2500"},
      {1e20, 4, "100000000000000000000.0000"},
      {0, 0, "0"},
      {3, 0, "3"},
      {2.5, 0, "2"},  // exact half: to even
      {3.5, 0, "4"},
      {9007199254740993.0, 0, "9007199254740992"},  // above 2^53: the nearest double
      {18446744073709551615.0, 0, "18446744073709551616"},
      {kInf, 4, "+Inf"},
      {-kInf, 0, "-Inf"},
      {std::nan(""), 4, "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatFixed(c.v, c.decimals), c.want) << c.want;
}

TEST(LabelValueTest, EscapesAndRepairs) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Each byte of a malformed sequence here becomes its own U+FFFD (ef bf bd), so the three-byte
  // surrogate gives three of them. The NUL case needs the explicit length 3, or the string would
  // end at the NUL; it comes out as \x00 with the backslash itself doubled.
  const Case cases[] = {
      {"plain /metrics", "plain /metrics"},
      {"q\"b\\n\nx", "q\\\"b\\\\n\\nx"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"bad\xff", "bad\xef\xbf\xbd"},
      {"\xc3", "\xef\xbf\xbd"},                                                  // truncated
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                                  // overlong
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},                  // surrogate
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // > U+10FFFF
      {std::string("a\0b", 3), "a\\\\x00b"},
      {"tab\tcr\r", "tab\tcr\r"},
  };
  for (const Case& c : cases) {
    // A fresh string for each case, because the function appends to what is already there.
    std::string out;
    AppendLabelValue(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// A registry with every kind, filled so that each number form shows up once.
class ExpositionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registered in a jumbled order on purpose, with g before g2, so that the expected text proves
    // the output order does not follow registration.
    r.MustRegister({hv, gv, cv, h, g, c, g2});
    c->Add(3);
    g->Set(0.5);
    g2->Set(1234567);
    // With bounds 1 and 5, 0.5 counts in both buckets and 3 only in the second, giving cumulative
    // counts 1 and 2 and a sum of 3.5.
    h->Observe(0.5);
    h->Observe(3);
    // The labels are named in the opposite order to the family's declaration; the output must
    // still put method before status.
    cv->With({{"status", "ok"}, {"method", "a"}}).Inc();
    cv->With({{"method", "b"}, {"status", "ok"}}).Add(2);
    gv->With({}).Set(-1);
    // Values are matched by position to component and status. 0.2 lies between the bounds 0.1 and
    // 0.25, so the buckets read 0, 1, 1.
    hv->WithLabelValues({"agent", "success"}).Observe(0.2);
  }

  // GoogleTest builds a new fixture for each test, so the registry and all counts start over and
  // no test sees another's samples.
  MetricsRegistry r{"agent"};
  std::shared_ptr<Counter> c = NewCounter("tavelo_enrolls_total", "Total enrolls.");
  std::shared_ptr<Gauge> g = NewGauge("g_half", "A gauge.");
  std::shared_ptr<Gauge> g2 = NewGauge("g_big", "Big.");
  std::shared_ptr<Histogram> h = NewHistogram("h_plain", "Plain.", {1, 5});
  std::shared_ptr<CounterVec> cv = NewCounterVec("cv_total", "Family.", {"method", "status"});
  std::shared_ptr<GaugeVec> gv = NewGaugeVec("gv", "Empty labels.", {});
  std::shared_ptr<HistogramVec> hv = NewHistogramVec("tavelo_heartbeat_latency_seconds", "Latency.",
                                                     {"component", "status"}, {0.1, 0.25});
};

// Plain metrics come before the labelled families, each group running counters, gauges,
// histograms, and g_big precedes g_half although it was registered later. Gauges use the shortest
// form while histogram sums have four decimals. In a labelled bucket le comes last, and a blank
// line closes each metric, the last included.
TEST_F(ExpositionTest, RendersKindsInOrderWithTheirNumberForms) {
  EXPECT_EQ(r.RenderText(),
            "# HELP tavelo_enrolls_total Total enrolls.\n"
            "# TYPE tavelo_enrolls_total counter\n"
            "tavelo_enrolls_total 3\n"
            "\n"
            "# HELP g_big Big.\n"
            "# TYPE g_big gauge\n"
            "g_big 1.234567e+06\n"
            "\n"
            "# HELP g_half A gauge.\n"
            "# TYPE g_half gauge\n"
            "g_half 0.5\n"
            "\n"
            "# HELP h_plain Plain.\n"
            "# TYPE h_plain histogram\n"
            "h_plain_bucket{le=\"1\"} 1\n"
            "h_plain_bucket{le=\"5\"} 2\n"
            "h_plain_bucket{le=\"+Inf\"} 2\n"
            "h_plain_sum 3.5000\n"
            "h_plain_count 2\n"
            "\n"
            "# HELP cv_total Family.\n"
            "# TYPE cv_total counter\n"
            "cv_total{method=\"a\",status=\"ok\"} 1\n"
            "cv_total{method=\"b\",status=\"ok\"} 2\n"
            "\n"
            "# HELP gv Empty labels.\n"
            "# TYPE gv gauge\n"
            "gv{} -1\n"
            "\n"
            "# HELP tavelo_heartbeat_latency_seconds Latency.\n"
            "# TYPE tavelo_heartbeat_latency_seconds histogram\n"
            "tavelo_heartbeat_latency_seconds_bucket{component=\"agent\",status=\"success\","
            "le=\"0.1\"} 0\n"
            "tavelo_heartbeat_latency_seconds_bucket{component=\"agent\",status=\"success\","
            "le=\"0.25\"} 1\n"
            "tavelo_heartbeat_latency_seconds_bucket{component=\"agent\",status=\"success\","
            "le=\"+Inf\"} 1\n"
            "tavelo_heartbeat_latency_seconds_sum{component=\"agent\",status=\"success\"} 0.2000\n"
            "tavelo_heartbeat_latency_seconds_count{component=\"agent\",status=\"success\"} 1\n"
            "\n");
}

TEST_F(ExpositionTest, WritePrometheusHandsOverOneBufferAndReturnsTheWriteError) {
  int calls = 0;
  std::string got;
  auto ok = r.WritePrometheus([&](std::string_view text) -> Result<void> {
    ++calls;
    // Copies the text, so the comparison below doesn't depend on the view staying valid after the
    // callback returns.
    got = text;
    return {};
  });
  EXPECT_TRUE(ok.has_value());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(got, r.RenderText());
  // The callback's error must come back with its message unchanged, with no prefix added.
  auto broken = r.WritePrometheus(
      [](std::string_view) -> Result<void> { return fail("write: broken pipe"); });
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message(), "write: broken pipe");
}

// A family with no children still announces itself with HELP and TYPE lines, whereas an empty
// registry gives no text at all.
TEST(ExpositionEdgeTest, EmptyRegistryAndChildlessFamilies) {
  MetricsRegistry r("agent");
  EXPECT_EQ(r.RenderText(), "");
  r.MustRegister({NewCounterVec("cv", "C.", {"a"}), NewHistogramVec("hv", "H.", {"a"})});
  EXPECT_EQ(r.RenderText(),
            "# HELP cv C.\n# TYPE cv counter\n\n# HELP hv H.\n# TYPE hv histogram\n\n");
}

// A bound of 1e301 is finite but prints as +Inf, so two +Inf bucket lines appear, both counting
// the single sample. In the family without labels, the buckets carry le alone while sum and count
// keep their empty braces; the sample 3 is above the bound 2, hence 0 and then 1.
TEST(ExpositionEdgeTest, HugeBoundRendersAsInfAndEmptyLabelChildKeepsBraces) {
  MetricsRegistry r("agent");
  auto h = NewHistogram("h", "H.", {1e301});
  auto hv = NewHistogramVec("hv", "V.", {}, {2});
  r.MustRegister({h, hv});
  h->Observe(1);
  hv->With({}).Observe(3);
  EXPECT_EQ(r.RenderText(),
            "# HELP h H.\n# TYPE h histogram\n"
            "h_bucket{le=\"+Inf\"} 1\nh_bucket{le=\"+Inf\"} 1\nh_sum 1.0000\nh_count 1\n\n"
            "# HELP hv V.\n# TYPE hv histogram\n"
            "hv_bucket{le=\"2\"} 0\nhv_bucket{le=\"+Inf\"} 1\nhv_sum{} 3.0000\nhv_count{} 1\n\n");
}

// A raw newline would split the sample in two and a raw quote would end the value early, so both
// are escaped. The comma and equals sign need no escape inside quotes.
TEST(ExpositionEdgeTest, OddLabelValuesStayOnOneLine) {
  MetricsRegistry r("agent");
  auto gv = NewGaugeVec("gv", "G.", {"path"});
  r.MustRegister({gv});
  gv->WithLabelValues({"/a\"b\\c\nd,e=f\xff"}).Set(1);
  EXPECT_EQ(r.RenderText(),
            "# HELP gv G.\n# TYPE gv gauge\ngv{path=\"/a\\\"b\\\\c\\nd,e=f\xef\xbf\xbd\"} 1\n\n");
}

TEST(MetricsHandlerTest, ServesTheTextOr503) {
  base::BufferedResponse missing;
  base::HttpRequest get{.method = "GET", .path = "/metrics"};
  // Without a registry the handler still answers, with a plain-text 503.
  MetricsHandler(nullptr)(missing, get);
  EXPECT_EQ(missing.status(), 503);
  EXPECT_EQ(missing.body(), "metrics unavailable\n");
  // Looked up in lower case here and as "Content-Type" below, so the header lookup must ignore
  // case.
  EXPECT_EQ(missing.headers().Get("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(missing.headers().Get("X-Content-Type-Options"), "nosniff");

  Metrics m("agent", NewMetricsRegistry("agent"));
  base::BufferedResponse resp;
  base::HttpRequest post{.method = "POST", .path = "/metrics"};
  m.Handler()(resp, post);  // every method is answered alike
  EXPECT_EQ(resp.status(), 200);
  EXPECT_EQ(resp.headers().Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(resp.body(), m.Registry->RenderText());
  // Nothing has been counted yet, and the counter must still be listed with a zero.
  EXPECT_NE(resp.body().find("# TYPE tavelo_enrolls_total counter\ntavelo_enrolls_total 0\n"),
            std::string::npos);
}

}  // namespace
}  // namespace tavelo::metrics
