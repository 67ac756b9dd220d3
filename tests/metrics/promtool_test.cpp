// The agent's metrics text checked by Prometheus' own tooling (promtool) and read back by an
// independent parser (the Python client's), on a registry where every metric has values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "base/json/gofmt.h"
#include "metrics/agent_metrics.h"
#include "metrics/shared_metrics.h"
#include "testutil/testutil.h"

namespace tavelo::metrics {
namespace {

using tavelo::testing::Run;
using tavelo::testing::RunOptions;

// Debian's interpreter, which has the packaged prometheus_client; a python3 earlier in PATH
// may not.
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kPromtool = "/usr/bin/promtool";

// Prints one JSON object per sample: name, labels, value (as text, so +Inf and NaN survive).
constexpr const char* kReadBack = R"(
import json, sys
from prometheus_client.parser import text_string_to_metric_families
text = sys.stdin.buffer.read().decode('utf-8')
for family in text_string_to_metric_families(text):
    for s in family.samples:
        print(json.dumps({'name': s.name, 'labels': s.labels, 'value': repr(s.value)}))
)";

struct Sample {
  std::string name;
  Labels labels;
  double value;
};

std::string SampleKey(const std::string& name, const Labels& labels) {
  std::string k = name + "{";
  for (const auto& [n, v] : labels) k += n + "=" + base::GoQuote(v) + ",";
  return k + "}";
}

// Every metric of both sets with a value: plain counters and gauges set, histograms and
// every family child observed or set, label values made from the label names.
class PopulatedRegistry {
 public:
  PopulatedRegistry() {
    agent.RegisterMetrics(shared->Registry.get());
    std::vector<AnyMetric> all = shared->All();
    for (const AnyMetric& m : agent.All()) all.push_back(m);
    int i = 0;
    for (const AnyMetric& m : all) Fill(m, ++i);
  }

  void Fill(const AnyMetric& m, int i) {
    const double gauge_values[] = {0.5, -3, 1234567, 0.00001, 86400, 2.5e-7, 0};
    const double observations[] = {0.003, 0.2, 7, 50000, 1e6};
    if (auto* c = std::get_if<std::shared_ptr<Counter>>(&m)) (*c)->Add(uint64_t(i) * 1000003);
    if (auto* g = std::get_if<std::shared_ptr<Gauge>>(&m)) (*g)->Set(gauge_values[i % 7] * i);
    if (auto* h = std::get_if<std::shared_ptr<Histogram>>(&m)) {
      for (int k = 0; k <= i % 5; ++k) (*h)->Observe(observations[k]);
    }
    auto values = [&](const std::vector<std::string>& names, int child) {
      std::vector<std::string> v;
      for (const auto& n : names) v.push_back(n + "-" + std::to_string(child));
      return v;
    };
    for (int child = 0; child < 2; ++child) {
      if (auto* f = std::get_if<std::shared_ptr<CounterVec>>(&m)) {
        auto v = values((*f)->LabelNames(), child);
        std::vector<std::string_view> views(v.begin(), v.end());
        (*f)->WithLabelValues(views).Add(i + child);
      }
      if (auto* f = std::get_if<std::shared_ptr<GaugeVec>>(&m)) {
        auto v = values((*f)->LabelNames(), child);
        std::vector<std::string_view> views(v.begin(), v.end());
        (*f)->WithLabelValues(views).Set(gauge_values[(i + child) % 7]);
      }
      if (auto* f = std::get_if<std::shared_ptr<HistogramVec>>(&m)) {
        auto v = values((*f)->LabelNames(), child);
        std::vector<std::string_view> views(v.begin(), v.end());
        for (int k = 0; k <= (i + child) % 5; ++k)
          (*f)->WithLabelValues(views).Observe(observations[k]);
      }
    }
  }

  // What an exact reader of the text must find, computed from the metrics, not the text.
  std::map<std::string, double> Expected() const {
    std::map<std::string, double> want;
    for (const MetricSnapshot& s : shared->Registry->GetAllMetrics()) {
      if (s.Type != MetricType::kHistogram) {
        want[SampleKey(s.Name, s.Labels)] = s.Value;
        continue;
      }
      want[SampleKey(s.Name + "_sum", s.Labels)] = s.Value;
      want[SampleKey(s.Name + "_count", s.Labels)] = double(s.Count);
    }
    auto buckets = [&](const Histogram& h, const Labels& labels) {
      for (const HistogramBucket& b : h.GetSnapshot().Buckets) {
        Labels l = labels;
        l["le"] = std::isinf(b.Bound) ? "+Inf" : std::to_string(b.Bound);
        want[SampleKey(h.Name() + "_bucket", l)] = double(b.Count);
      }
    };
    std::vector<AnyMetric> all = shared->All();
    for (const AnyMetric& m : agent.All()) all.push_back(m);
    for (const AnyMetric& m : all) {
      if (auto* h = std::get_if<std::shared_ptr<Histogram>>(&m)) buckets(**h, {});
      if (auto* f = std::get_if<std::shared_ptr<HistogramVec>>(&m)) {
        for (int child = 0; child < 2; ++child) {
          Labels l;
          for (const auto& n : (*f)->LabelNames()) l[n] = n + "-" + std::to_string(child);
          buckets((*f)->With(l), l);
        }
      }
    }
    return want;
  }

  std::unique_ptr<Metrics> shared = NewWithRegistry("agent", nullptr);
  AgentMetrics agent;
};

std::vector<Sample> ReadBack(const std::string& text) {
  RunOptions opts;
  opts.stdin_data = text;
  auto r = Run({kPython, "-c", kReadBack}, opts);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<Sample> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    auto j = nlohmann::json::parse(line);
    Sample s{j["name"], {}, std::strtod(j["value"].get<std::string>().c_str(), nullptr)};
    for (auto& [k, v] : j["labels"].items()) s.labels[k] = v.get<std::string>();
    out.push_back(std::move(s));
  }
  return out;
}

// Normalises a bucket's le text the way Expected() writes it, so both sides compare as
// numbers rather than as two spellings.
Labels NormaliseLe(Labels l) {
  if (auto it = l.find("le"); it != l.end() && it->second != "+Inf") {
    it->second = std::to_string(std::strtod(it->second.c_str(), nullptr));
  }
  return l;
}

// promtool 2.42 lints these names of the catalogues themselves; anything else it says is a
// fault of the text.
const std::set<std::string> kCatalogueLints = {
    R"(tavelo_agent_cert_expiry_days use base unit "seconds" instead of "days")",
    R"(tavelo_certificate_expiry_days use base unit "seconds" instead of "days")",
    R"(tavelo_db_connection_wait_count non-histogram and non-summary metrics should not have "_count" suffix)",
    R"(tavelo_peers_total non-counter metrics should not have "_total" suffix)",
};

void ExpectPromtoolAccepts(const std::string& text) {
  RunOptions opts;
  opts.stdin_data = text;
  auto r = Run({kPromtool, "check", "metrics"}, opts);
  ASSERT_TRUE(r.exit_code == 0 || r.exit_code == 3) << r.exit_code << "\n" << r.out << r.err;
  std::istringstream lines(r.out + r.err);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    EXPECT_TRUE(kCatalogueLints.contains(line)) << "promtool: " << line;
  }
}

TEST(PromtoolTest, FullyPopulatedAgentTextPassesAndReadsBackExactly) {
  PopulatedRegistry reg;
  const std::string text = reg.shared->Registry->RenderText();
  ExpectPromtoolAccepts(text);

  const std::map<std::string, double> want = reg.Expected();
  std::map<std::string, double> got;
  for (const Sample& s : ReadBack(text)) got[SampleKey(s.name, NormaliseLe(s.labels))] = s.value;
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [key, value] : want) {
    auto it = got.find(key);
    ASSERT_NE(it, got.end()) << key;
    if (key.find("_sum{") != std::string::npos) {
      EXPECT_NEAR(it->second, value, 5e-5 * std::max(1.0, std::abs(value))) << key;  // %.4f
    } else {
      EXPECT_EQ(it->second, value) << key;
    }
  }
}

// Label values as an unauthenticated client could shape them (through a label fed from a
// request) must leave the whole text parseable and come back as their safe form.
TEST(PromtoolTest, OddLabelValuesKeepTheTextParseable) {
  struct Case {
    std::string value;
    std::string read_back;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"quote\"back\\slash", "quote\"back\\slash"},
      {"line\nfeed", "line\nfeed"},
      {"comma,equals=brace}{", "comma,equals=brace}{"},
      {"tab\tcr\r", "tab\tcr\r"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"bad\xff\xfe utf8", "bad\xef\xbf\xbd\xef\xbf\xbd utf8"},
      {"trunc\xe2\x82", "trunc\xef\xbf\xbd\xef\xbf\xbd"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"", ""},
      {"\\n literally", "\\n literally"},
      {"trailing backslash\\", "trailing backslash\\"},
  };
  auto m = NewWithRegistry("agent", nullptr);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    m->IngressRequestsTotal->WithLabelValues({cases[i].value, "h", "m", std::to_string(i)}).Inc();
  }
  const std::string text = m->Registry->RenderText();
  ExpectPromtoolAccepts(text);
  std::map<std::string, std::string> by_status;
  for (const Sample& s : ReadBack(text)) {
    if (s.name == "tavelo_ingress_requests_total")
      by_status[s.labels.at("status")] = s.labels.at("resource_id");
  }
  ASSERT_EQ(by_status.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(by_status[std::to_string(i)], cases[i].read_back) << i;
  }
}

}  // namespace
}  // namespace tavelo::metrics
