#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "metrics/agent_metrics.h"
#include "metrics/catalogues.h"
#include "metrics/observability.h"
#include "metrics/relay_metrics.h"
#include "metrics/shared_metrics.h"

namespace tavelo::metrics {
namespace {

using testing::CatalogueRow;

std::string KindOf(const AnyMetric& m) {
  static const char* kKinds[] = {"Counter",    "Gauge",    "Histogram",
                                 "CounterVec", "GaugeVec", "HistogramVec"};
  return kKinds[m.index()];
}

std::string HelpOf(const AnyMetric& m) {
  return std::visit([](const auto& p) { return p->Help(); }, m);
}

std::vector<std::string> LabelsOf(const AnyMetric& m) {
  if (auto* f = std::get_if<std::shared_ptr<CounterVec>>(&m)) return (*f)->LabelNames();
  if (auto* f = std::get_if<std::shared_ptr<GaugeVec>>(&m)) return (*f)->LabelNames();
  if (auto* f = std::get_if<std::shared_ptr<HistogramVec>>(&m)) return (*f)->LabelNames();
  return {};
}

std::vector<double> BoundsOf(const AnyMetric& m) {
  if (auto* f = std::get_if<std::shared_ptr<HistogramVec>>(&m)) return (*f)->Buckets();
  if (auto* h = std::get_if<std::shared_ptr<Histogram>>(&m)) {
    std::vector<double> out;
    for (const auto& b : (*h)->GetSnapshot().Buckets) out.push_back(b.Bound);
    out.pop_back();  // the implicit +Inf
    return out;
  }
  return {};
}

void ExpectCatalogue(const std::vector<AnyMetric>& got, const std::vector<CatalogueRow>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    ASSERT_TRUE(std::visit([](const auto& p) { return p != nullptr; }, got[i]));
    EXPECT_EQ(MetricName(got[i]), want[i].name);
    EXPECT_EQ(KindOf(got[i]), want[i].kind);
    EXPECT_EQ(HelpOf(got[i]), want[i].help);
    EXPECT_EQ(LabelsOf(got[i]), want[i].labels);
    EXPECT_EQ(BoundsOf(got[i]), want[i].bounds);
  }
}

TEST(CatalogueTest, SharedSetHasEveryMetricInOrder) {
  Metrics m("agent", nullptr);
  ExpectCatalogue(m.All(), testing::kSharedCatalogue);
}

TEST(CatalogueTest, AgentSetHasEveryMetricInOrder) {
  AgentMetrics a;
  ExpectCatalogue(a.All(), testing::kAgentCatalogue);
}

TEST(CatalogueTest, RelayCatalogueHasEveryMetricInOrder) {
  RelayMetrics r;
  ExpectCatalogue(r.All(), testing::kRelayCatalogue);
  EXPECT_EQ(ErrAgentNotFound().message(), "agent not connected");
  EXPECT_EQ(ErrAgentDisconnected().message(), "agent disconnected during stream open");
}

// Start-up's order: the shared set, then the agent set, on the bundle's registry. The relay
// catalogue exists in the process but none of its metrics reaches the text.
TEST(CatalogueTest, AgentTextHoldsBothSetsAndNoRelayMetric) {
  auto obs = Observability::New(DefaultConfig("agent"));
  ASSERT_TRUE(obs.has_value());
  auto m = NewWithRegistry("agent", (*obs)->Registry);
  AgentMetrics agent;
  RelayMetrics relay;
  agent.RegisterMetrics(m->Registry.get());
  relay.RelayUptime->Set(5);
  relay.ConnectionsPerSecond->Inc();
  relay.QUICHandshakesTotal->WithLabelValues({"ok"}).Inc();

  const std::string text = (*obs)->Registry->RenderText();
  for (const auto* catalogue : {&testing::kSharedCatalogue, &testing::kAgentCatalogue}) {
    for (const CatalogueRow& row : *catalogue) {
      const std::string type = row.kind.starts_with("Counter") ? "counter"
                               : row.kind.starts_with("Gauge") ? "gauge"
                                                               : "histogram";
      EXPECT_NE(text.find("# HELP " + row.name + " " + row.help + "\n# TYPE " + row.name + " " +
                          type + "\n"),
                std::string::npos)
          << row.name;
    }
  }
  for (const CatalogueRow& row : testing::kRelayCatalogue) {
    EXPECT_EQ(text.find(" " + row.name + " "), std::string::npos) << row.name;
    EXPECT_EQ(text.find("\n" + row.name), std::string::npos) << row.name;
  }
  // Plain metrics at zero, histograms with zero counts, families with no child.
  EXPECT_NE(text.find("\ntavelo_quic_connections_active 0\n"), std::string::npos);
  EXPECT_NE(text.find("\ntavelo_agent_uptime_seconds 0\n"), std::string::npos);
  EXPECT_NE(text.find("\ntavelo_quic_connection_duration_seconds_bucket{le=\"86400\"} 0\n"),
            std::string::npos);
  EXPECT_NE(text.find("# TYPE tavelo_agent_info gauge\n\n"), std::string::npos);

  std::size_t plain = 0;
  for (const auto* catalogue : {&testing::kSharedCatalogue, &testing::kAgentCatalogue}) {
    for (const CatalogueRow& row : *catalogue) plain += !row.kind.ends_with("Vec");
  }
  EXPECT_EQ((*obs)->Registry->GetAllMetrics().size(), plain);
  EXPECT_EQ((*obs)->Registry->Service(), "agent");
  EXPECT_TRUE((*obs)->Shutdown().has_value());
}

TEST(ObservabilityTest, DatabaseURLThatCannotBeReadFailsTheBundle) {
  ObservabilityConfig c = DefaultConfig("agent");
  EXPECT_EQ(c.FlushInterval, std::chrono::seconds(10));
  EXPECT_EQ(c.RetentionDays, 365);
  EXPECT_TRUE(c.PostgresDSN.empty());
  c.PostgresDSN = "postgres://u:pw@127.0.0.1/metrics?bogus_option=1";
  auto obs = Observability::New(c);
  ASSERT_FALSE(obs.has_value());
  EXPECT_EQ(obs.error().message(),
            "failed to initialize PostgreSQL storage: failed to open database: invalid connection "
            "string");
}

TEST(SharedSetTest, OwnRegistryCarriesTheServiceName) {
  auto m = NewWithRegistry("relay-x", nullptr);
  ASSERT_NE(m->Registry, nullptr);
  EXPECT_EQ(m->Registry->Service(), "relay-x");
}

TEST(SharedSetTest, EarlierMetricKeepsItsNameAndTheSetStillWorks) {
  auto registry = NewMetricsRegistry("agent");
  auto earlier = NewCounter("tavelo_enrolls_total", "earlier");
  ASSERT_TRUE(registry->RegisterCounter(earlier).has_value());
  auto m = NewWithRegistry("agent", registry);
  m->EnrollsTotal->Add(4);
  EXPECT_EQ(m->EnrollsTotal->Get(), 4u);
  const std::string text = registry->RenderText();
  EXPECT_NE(text.find("# HELP tavelo_enrolls_total earlier\n"), std::string::npos);
  EXPECT_NE(text.find("\ntavelo_enrolls_total 0\n"), std::string::npos);
  EXPECT_NE(text.find("\ntavelo_heartbeats_total 0\n"), std::string::npos);  // the rest is in
}

TEST(SharedSetTest, RateLimitHelpers) {
  Metrics m("agent", nullptr);
  m.RecordRateLimitDecision("agent", false);
  m.RecordRateLimitDecision("agent", false);
  EXPECT_EQ(m.QuicRateLimitDecisionsTotal->Get({{"component", "agent"}, {"decision", "blocked"}}),
            2u);
  m.SetRateLimitTrackerSize("agent", 0);
  const std::string text = m.Registry->RenderText();
  EXPECT_EQ(text.find("decision=\"allowed\""), std::string::npos);
  EXPECT_NE(text.find("tavelo_quic_rate_limit_tracker_size{component=\"agent\"} 0\n"),
            std::string::npos);
  m.RecordRateLimitDecision("agent", true);
  m.SetRateLimitTrackerSize("agent", 17);
  EXPECT_EQ(m.QuicRateLimitDecisionsTotal->Get({{"component", "agent"}, {"decision", "allowed"}}),
            1u);
  EXPECT_EQ(m.QuicRateLimitTrackerSize->Get({{"component", "agent"}}), 17);
}

class WrapHandlerTest : public ::testing::Test {
 protected:
  static bool IsRoute(std::string_view p) {
    return p == "/healthz" || p == "/metrics" || p == "/info";
  }

  // One request through `h`, answered in memory.
  static base::BufferedResponse Serve(const base::HttpHandler& h, std::string method,
                                      std::string path) {
    base::HttpRequest r{.method = std::move(method), .path = std::move(path)};
    base::BufferedResponse w;
    h(w, r);
    return w;
  }

  uint64_t Requests(const std::string& method, const std::string& path, const std::string& status) {
    return m.HTTPRequestsTotal->Get({{"method", method}, {"path", path}, {"status", status}});
  }

  Metrics m{"agent", nullptr};
};

TEST_F(WrapHandlerTest, LabelsStayBounded) {
  struct Case {
    std::string method, path;
    std::vector<int> statuses;  // what the inner handler sets, in order
    std::string want_method, want_path, want_status;
  };
  const Case cases[] = {
      {"GET", "/healthz", {}, "GET", "/healthz", "200"},
      {"POST", "/info", {503}, "POST", "/info", "503"},
      {"GET", "/info", {500, 204}, "GET", "/info", "204"},  // the later status counts
      {"GET", "/nope", {404}, "GET", "unmatched", "404"},
      {"GET", "/healthz/", {404}, "GET", "unmatched", "404"},
      {"DELETE", std::string("/\xff\0x", 4), {404}, "DELETE", "unmatched", "404"},
      {"BREW", "/healthz", {405}, "OTHER", "/healthz", "405"},
      {"get", "/info", {}, "OTHER", "/info", "200"},
      {"PATCH", "/metrics", {401}, "PATCH", "/metrics", "401"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const uint64_t before = Requests(c.want_method, c.want_path, c.want_status);
    auto handler = m.WrapHandler(
        [&](base::ResponseWriter& w, base::HttpRequest&) {
          for (int s : c.statuses) w.WriteHeader(s);
          w.Write("x");
        },
        IsRoute);
    Serve(handler, c.method, c.path);
    EXPECT_EQ(Requests(c.want_method, c.want_path, c.want_status), before + 1);
    const HistogramSnapshot s =
        m.HTTPRequestDuration->WithLabelValues({c.want_method, c.want_path, c.want_status})
            .GetSnapshot();
    EXPECT_EQ(s.Count, before + 1);
    EXPECT_GE(s.Sum, 0);
  }
  // Nine requests, eight distinct label sets: no client-chosen path or method became one.
  std::vector<MetricSnapshot> snaps;
  m.HTTPRequestsTotal->getAllMetrics(snaps);
  EXPECT_EQ(snaps.size(), 8u);
  for (const auto& s : snaps) {
    EXPECT_TRUE(s.Labels.at("path") == "unmatched" || IsRoute(s.Labels.at("path")));
  }
}

TEST_F(WrapHandlerTest, MetricsRequestIsCountedAfterItsOwnText) {
  auto handler = m.WrapHandler(m.Handler(), IsRoute);
  auto first = Serve(handler, "GET", "/metrics");
  EXPECT_EQ(first.status(), 200);
  EXPECT_EQ(first.body().find("tavelo_http_requests_total{"), std::string::npos);
  auto second = Serve(handler, "GET", "/metrics");
  EXPECT_NE(second.body().find(
                "tavelo_http_requests_total{method=\"GET\",path=\"/metrics\",status=\"200\"} 1\n"),
            std::string::npos);
  EXPECT_EQ(Requests("GET", "/metrics", "200"), 2u);
}

TEST_F(WrapHandlerTest, DurationCoversTheInnerHandler) {
  auto handler = m.WrapHandler(
      [](base::ResponseWriter&, base::HttpRequest&) {
        // Busy until the monotonic clock has visibly moved, so the observation must be above it.
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(20)) {
        }
      },
      IsRoute);
  Serve(handler, "GET", "/info");
  const HistogramSnapshot s =
      m.HTTPRequestDuration->WithLabelValues({"GET", "/info", "200"}).GetSnapshot();
  EXPECT_GE(s.Sum, 0.020);
  EXPECT_LT(s.Sum, 60);
}

TEST_F(WrapHandlerTest, NothingIsRecordedWhenTheHandlerThrows) {
  auto handler = m.WrapHandler(
      [](base::ResponseWriter& w, base::HttpRequest&) {
        w.WriteHeader(500);
        throw std::runtime_error("boom");
      },
      IsRoute);
  EXPECT_THROW(Serve(handler, "GET", "/info"), std::runtime_error);
  std::vector<MetricSnapshot> snaps;
  m.HTTPRequestsTotal->getAllMetrics(snaps);
  m.HTTPRequestDuration->getAllMetrics(snaps);
  EXPECT_TRUE(snaps.empty());
}

TEST(AgentSetTest, RegistersExactlyItsMetricsOnce) {
  AgentMetrics a;
  a.RegisterMetrics(nullptr);  // nothing to do, nothing breaks
  MetricsRegistry r("agent");
  a.RegisterMetrics(&r);
  std::size_t plain = 0;
  for (const CatalogueRow& row : testing::kAgentCatalogue) plain += !row.kind.ends_with("Vec");
  EXPECT_EQ(r.GetAllMetrics().size(), plain);
  const std::string text = r.RenderText();
  EXPECT_EQ(std::count(text.begin(), text.end(), '#'), 2 * 54);
  EXPECT_EXIT(a.RegisterMetrics(&r), ::testing::ExitedWithCode(1),
              "gaugeVec tavelo_agent_info already registered");
}

TEST(AgentSetTest, IdentityUpdatesAddChildrenAndNeverRemove) {
  AgentMetrics a;
  for (const AnyMetric& m : a.All()) {
    if (auto* g = std::get_if<std::shared_ptr<Gauge>>(&m)) EXPECT_EQ((*g)->Get(), 0);
  }
  a.UpdateAgentInfo("1.2.3", "linux", "arm", "host-a");
  a.UpdateAgentInfo("1.2.3", "linux", "arm", "host-b");
  a.UpdateMeshIP("100.64.0.7", "100.64.0.7/32", "tavelo0");
  a.UpdateMagicDNS("node.tavelo.mesh", "100.64.0.7", "default");
  EXPECT_EQ(a.AgentInfo->Get(
                {{"version", "1.2.3"}, {"os", "linux"}, {"arch", "arm"}, {"hostname", "host-a"}}),
            1);
  EXPECT_EQ(a.AgentInfo->Get(
                {{"version", "1.2.3"}, {"os", "linux"}, {"arch", "arm"}, {"hostname", "host-b"}}),
            1);
  EXPECT_EQ(a.AgentMeshIP->Get(
                {{"mesh_ip", "100.64.0.7"}, {"cidr", "100.64.0.7/32"}, {"interface", "tavelo0"}}),
            1);
  EXPECT_EQ(
      a.AgentMagicDNS->Get(
          {{"dns_name", "node.tavelo.mesh"}, {"mesh_ip", "100.64.0.7"}, {"namespace", "default"}}),
      1);
  std::vector<MetricSnapshot> snaps;
  a.AgentInfo->getAllMetrics(snaps);
  EXPECT_EQ(snaps.size(), 2u);
}

}  // namespace
}  // namespace tavelo::metrics
