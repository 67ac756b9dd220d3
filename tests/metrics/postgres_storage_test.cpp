#include "metrics/postgres_storage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <memory>

#include "metrics/observability.h"
#include "testutil/log_capture.h"
#include "testutil/pg_cluster.h"
#include "testutil/testutil.h"

namespace tavelo::metrics {
namespace {

using namespace std::chrono_literals;
using tavelo::testing::LogCapture;
using tavelo::testing::PgCluster;
using tavelo::testing::WaitFor;

constexpr const char* kRole = "tavelo_agent";

std::chrono::system_clock::time_point LocalTime(int year, int month, int day, int hour) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// A wall clock the test moves.
struct TestClock {
  std::atomic<int64_t> seconds;
  explicit TestClock(std::chrono::system_clock::time_point t)
      : seconds(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count()) {}
  void Set(std::chrono::system_clock::time_point t) {
    seconds = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  }
  std::function<std::chrono::system_clock::time_point()> Fn() {
    return [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(seconds)); };
  }
};

const MetricSnapshot* FindSnapshot(const std::vector<MetricSnapshot>& all, std::string_view name) {
  for (const auto& s : all) {
    if (s.Name == name) return &s;
  }
  return nullptr;
}

class PostgresStorageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster_ = new PgCluster();
    cluster_->Sql("postgres", std::string("CREATE ROLE ") + kRole + " LOGIN");
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }

  void SetUp() override {
    db_ = cluster_->NewDatabase(kRole);
    registry_ = NewMetricsRegistry("agent");
  }

  std::string Dsn() const { return cluster_->Dsn(db_, kRole); }
  std::string Sql(const std::string& sql) const { return cluster_->Sql(db_, sql); }
  int Rows(const std::string& where = "true") const {
    return std::stoi(Sql("SELECT count(*) FROM metrics WHERE " + where));
  }

  std::unique_ptr<PostgresStorage> NewStore(PostgresStorage::Options options = {},
                                            int retention = 365,
                                            std::shared_ptr<MetricsRegistry> registry = nullptr) {
    auto s = NewPostgresStorage(Dsn(), registry ? registry : registry_, std::chrono::hours(1),
                                retention, &log_, std::move(options));
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }

  static PgCluster* cluster_;
  std::string db_;
  std::shared_ptr<MetricsRegistry> registry_;
  LogCapture log_;
};

PgCluster* PostgresStorageTest::cluster_ = nullptr;

TEST(PgConnectionStringTest, RemoteHostsDefaultToVerifiedTls) {
  struct Case {
    std::string dsn;
    std::optional<std::string> sslmode;
  };
  const Case cases[] = {
      {"postgres://agent:secret@db.example.net/metrics", "verify-full"},
      {"host=db.example.net dbname=m", "verify-full"},
      {"host=localhost,db.example.net dbname=m", "verify-full"},
      {"host=db.example.net hostaddr=127.0.0.1 dbname=m", std::nullopt},
      {"host=db.example.net sslmode=require", "require"},
      {"postgres://agent@127.0.0.1:5432/m", std::nullopt},
      {"postgres://agent@[::1]/m", std::nullopt},
      {"host=/var/run/postgresql dbname=m", std::nullopt},
      {"host=localhost dbname=m", std::nullopt},
      {"dbname=m", std::nullopt},
  };
  for (const Case& c : cases) {
    auto p = ParsePgConnectionString(c.dsn);
    ASSERT_TRUE(p.has_value()) << c.dsn;
    EXPECT_EQ(p->Get("sslmode"), c.sslmode) << c.dsn;
    EXPECT_EQ(p->Get("client_encoding"), "UTF8") << c.dsn;
  }
}

TEST(PgConnectionStringTest, ParseErrorsNeverQuoteThePassword) {
  for (const std::string dsn : {"host=x password secretpw dbname", "postgres://u:secretpw@h/%zz",
                                "host=x password=secretpw bogus=1"}) {
    auto p = ParsePgConnectionString(dsn);
    ASSERT_FALSE(p.has_value()) << dsn;
    EXPECT_EQ(p.error().message(), "invalid connection string");
    EXPECT_EQ(p.error().message().find("secretpw"), std::string::npos);
  }
}

TEST(LabelsJsonTest, NulAndInvalidUtf8BecomeReplacementCharacters) {
  EXPECT_EQ(LabelsJson({}), "{}");
  EXPECT_EQ(LabelsJson({{"path", std::string("/a\0b", 4)}, {"x", "\xff"}}),
            "{\"path\":\"/a\xEF\xBF\xBD"
            "b\",\"x\":\"\\ufffd\"}");
}

TEST_F(PostgresStorageTest, MakesTheTableAndMonthlyPartitionsAcrossTheYearEnd) {
  TestClock clock(LocalTime(2026, 12, 15, 12));
  PostgresStorage::Options o;
  o.clock = clock.Fn();
  o.maintenance_interval = 100ms;
  auto store = NewStore(o);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Start().has_value());

  const std::string partitions =
      "SELECT string_agg(c.relname, ',' ORDER BY c.relname) FROM pg_inherits i "
      "JOIN pg_class c ON c.oid = i.inhrelid WHERE i.inhparent = 'metrics'::regclass";
  EXPECT_EQ(Sql(partitions),
            "metrics_2026_11,metrics_2026_12,metrics_2027_01,metrics_2027_02,metrics_2027_03\n");
  const std::string bound =
      Sql("SELECT pg_get_expr(relpartbound, oid) FROM pg_class WHERE relname = 'metrics_2027_01'");
  EXPECT_NE(bound.find("FROM ('2027-01-01"), std::string::npos) << bound;
  EXPECT_NE(bound.find("TO ('2027-02-01"), std::string::npos) << bound;
  EXPECT_EQ(Sql("SELECT string_agg(indexname, ',' ORDER BY indexname) FROM pg_indexes WHERE "
                "tablename = 'metrics'"),
            "idx_metrics_labels,idx_metrics_name_timestamp,idx_metrics_service,"
            "idx_metrics_service_timestamp\n");

  // The calendar moves into January: the daily maintenance adds April.
  clock.Set(LocalTime(2027, 1, 1, 0) + 30min);
  EXPECT_TRUE(WaitFor([&] {
    return Sql("SELECT count(*) FROM pg_class WHERE relname = 'metrics_2027_04'") == "1\n";
  }));
  ASSERT_TRUE(store->Stop().has_value());
}

TEST_F(PostgresStorageTest, FlushWritesBatchesOf500AndEveryColumn) {
  // The store adds its four self-metrics: 1,230 children make 1,234 snapshots.
  auto family = std::make_shared<GaugeVec>("g", "help", std::vector<std::string>{"i"});
  ASSERT_TRUE(registry_->RegisterGaugeVec(family).has_value());
  for (int i = 0; i < 1230; ++i) family->With({{"i", std::to_string(i)}}).Set(i + 0.5);
  auto hist = NewHistogram("h", "help", {1, 2});
  hist->Observe(1.5);
  hist->Observe(3);
  auto store = NewStore();
  ASSERT_TRUE(store);
  registry_->MustRegister({hist});  // 1,235 snapshots from here on
  ASSERT_TRUE(store->Start().has_value());
  ASSERT_TRUE(store->Flush().has_value());

  EXPECT_EQ(Sql("SELECT string_agg(n::text, ',' ORDER BY n DESC) FROM "
                "(SELECT count(*) AS n FROM metrics GROUP BY timestamp) b"),
            "500,500,235\n");
  EXPECT_EQ(Sql("SELECT labels::text, value, count, metric_type, service FROM metrics "
                "WHERE name = 'g' AND labels->>'i' = '7'"),
            "{\"i\": \"7\"}|7.5|0|gauge|agent\n");
  EXPECT_EQ(Sql("SELECT labels::text, value, count, metric_type FROM metrics WHERE name = 'h'"),
            "{}|4.5|2|histogram\n");
  const auto snaps = registry_->GetAllMetrics();
  const MetricSnapshot* batch = FindSnapshot(snaps, "observability_batch_size");
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(batch->Count, 1u);
  EXPECT_EQ(batch->Value, 1235);
  ASSERT_TRUE(store->Stop().has_value());
}

TEST_F(PostgresStorageTest, RetentionDeletesOnlyRowsPastTheirAge) {
  {
    auto first = NewStore();
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->Start().has_value());
    ASSERT_TRUE(first->Stop().has_value());
  }
  Sql("CREATE TABLE metrics_old PARTITION OF metrics FOR VALUES FROM ('2000-01-01') TO "
      "(date_trunc('month', now()) - interval '1 month')");
  Sql("INSERT INTO metrics (timestamp, name, value, metric_type, service) VALUES "
      "(now() - interval '400 days', 'aged400', 1, 'gauge', 'agent'), "
      "(now() - interval '300 days', 'aged300', 1, 'gauge', 'agent')");
  struct Step {
    int retention;
    std::string left;
  };
  for (const Step& s : {Step{365, "aged300"}, Step{200, ""}}) {
    auto store = NewStore({}, s.retention, NewMetricsRegistry("agent"));
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->Start().has_value());  // the schema step applies retention once
    EXPECT_EQ(Sql("SELECT coalesce(string_agg(name, ','), '') FROM metrics WHERE name LIKE "
                  "'aged%'"),
              s.left + "\n")
        << s.retention;
    ASSERT_TRUE(store->Stop().has_value());
  }
}

TEST_F(PostgresStorageTest, RefusedInsertIsTriedThreeTimesAndCounted) {
  auto c = NewCounter("c_total", "help");
  c->Add(3);
  registry_->MustRegister({c});
  auto store = NewStore();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Start().has_value());
  Sql(std::string("REVOKE INSERT ON metrics FROM ") + kRole);

  auto r = store->Flush();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("failed to insert batch 0 after 3 attempts: failed to "
                                      "insert metric ",
                                      0),
            0u)
      << r.error().message();
  EXPECT_NE(r.error().message().find("permission denied for table metrics"), std::string::npos);
  const auto snaps = registry_->GetAllMetrics();
  const MetricSnapshot* errors = FindSnapshot(snaps, "observability_insert_errors_total");
  ASSERT_NE(errors, nullptr);
  EXPECT_EQ(errors->Value, 3);
  std::vector<int> attempts;
  for (const auto& e : log_.Lines()) {
    if (e["msg"] == "batch_insert_failed") attempts.push_back(e["attempt"].get<int>());
  }
  EXPECT_EQ(attempts, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(Rows(), 0);

  // Granted again, the next flush stores everything.
  Sql(std::string("GRANT INSERT ON metrics TO ") + kRole);
  ASSERT_TRUE(store->Flush().has_value());
  EXPECT_EQ(Rows("name = 'c_total'"), 1);
  ASSERT_TRUE(store->Stop().has_value());
}

TEST_F(PostgresStorageTest, UnreachableDatabaseFailsTheBundleQuickly) {
  // A port that was free a moment ago: nothing listens there.
  const int port = tavelo::testing::FreeLoopbackPort();
  auto config = DefaultConfig("agent");
  config.PostgresDSN = "host=127.0.0.1 port=" + std::to_string(port) + " user=x dbname=x";
  const auto start = std::chrono::steady_clock::now();
  auto obs = Observability::New(config, &log_);
  ASSERT_FALSE(obs.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(obs.error().message().rfind(
                "failed to initialize PostgreSQL storage: failed to ping database: connection to "
                "server at \"127.0.0.1\", port " +
                    std::to_string(port) + " failed: Connection refused",
                0),
            0u)
      << obs.error().message();
}

TEST_F(PostgresStorageTest, RowsTheServerRefusesAreSkippedAndLaterBatchesStillGo) {
  auto family =
      std::make_shared<CounterVec>("requests_total", "help", std::vector<std::string>{"path"});
  ASSERT_TRUE(registry_->RegisterCounterVec(family).has_value());
  // "/x%00" once its escape is decoded, and bytes that are not UTF-8.
  family->Inc({{"path", std::string("/x\0", 3)}});
  family->Inc({{"path", "/\xff\xfe"}});
  family->Inc({{"path", "/ok"}});
  // A valid name longer than the column: the server refuses this one row.
  auto long_name = NewGauge(std::string(120, 'x'), "help");
  registry_->MustRegister({long_name});
  auto store = NewStore();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Start().has_value());

  for (int flush = 1; flush <= 2; ++flush) {
    ASSERT_TRUE(store->Flush().has_value()) << flush;
    EXPECT_EQ(Sql("SELECT string_agg(labels->>'path', ',' ORDER BY labels->>'path') FROM "
                  "metrics WHERE name = 'requests_total' AND timestamp = (SELECT max(timestamp) "
                  "FROM metrics)"),
              "/ok,/x\xEF\xBF\xBD,/\xEF\xBF\xBD\xEF\xBF\xBD\n")
        << flush;
  }
  EXPECT_EQ(Rows("length(name) > 100"), 0);
  const auto skipped = log_.Find("metric_row_skipped");
  ASSERT_FALSE(skipped.is_null());
  EXPECT_EQ(skipped["metric"], std::string(120, 'x'));
  ASSERT_TRUE(store->Stop().has_value());
}

TEST_F(PostgresStorageTest, LifecycleFlushesOnceMoreWhenStopped) {
  auto g = NewGauge("up", "help");
  registry_->MustRegister({g});
  PostgresStorage::Options o;
  auto s = NewPostgresStorage(Dsn(), registry_, 100ms, 365, &log_, o);
  ASSERT_TRUE(s.has_value());
  auto& store = *s;
  EXPECT_TRUE(store->Stop().has_value());  // never started: nothing to do
  ASSERT_TRUE(store->Start().has_value());
  auto again = store->Start();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "storage already running");

  // The flush task writes on its own every interval.
  EXPECT_TRUE(WaitFor([&] { return Rows("name = 'up'") >= 2; }));
  ASSERT_TRUE(store->Stop().has_value());
  const int after_stop = Rows("name = 'up'");
  EXPECT_EQ(log_.Messages().back(), "observability_stopped");
  EXPECT_TRUE(store->Stop().has_value());
  EXPECT_EQ(Rows("name = 'up'"), after_stop);
  // Stopped for good: the pool is closed.
  EXPECT_FALSE(store->Start().has_value());
}

TEST_F(PostgresStorageTest, RestartReportsCountersStoredInTheLastHour) {
  auto c = NewCounter("sent_total", "help");
  c->Add(5);
  registry_->MustRegister({c, NewCounter("zero_total", "help")});
  {
    auto store = NewStore();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->Start().has_value());
    ASSERT_TRUE(store->Stop().has_value());  // the final flush stores the counters
  }
  auto fresh = NewMetricsRegistry("agent");
  auto restarted_counter = NewCounter("sent_total", "help");
  fresh->MustRegister({restarted_counter});
  auto store = NewStore({}, 365, fresh);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Start().has_value());
  std::map<std::string, uint64_t> restored;
  for (const auto& e : log_.Lines()) {
    if (e["msg"] == "counter_restored") restored[e["name"]] = e["value"];
  }
  // The store's own error counter stayed at zero, so only one counter is reported.
  EXPECT_EQ(restored, (std::map<std::string, uint64_t>{{"sent_total", 5}}));
  EXPECT_EQ(log_.Find("counters_restored")["count"], 1);
  EXPECT_EQ(restarted_counter->Get(), 0u);
  ASSERT_TRUE(store->Stop().has_value());
}

TEST_F(PostgresStorageTest, BundleWithDatabaseStoresAndStopsOnShutdown) {
  auto config = DefaultConfig("agent");
  config.PostgresDSN = Dsn();
  auto obs = Observability::New(config, &log_);
  ASSERT_TRUE(obs.has_value()) << obs.error().message();
  ASSERT_NE((*obs)->Storage, nullptr);
  EXPECT_EQ(log_.Find("observability_initialized")["postgresql"], true);
  EXPECT_FALSE(log_.Find("postgres_storage_started").is_null());
  ASSERT_TRUE((*obs)->Shutdown().has_value());
  EXPECT_EQ(Rows("name = 'observability_flush_duration_seconds'"), 1);
  EXPECT_FALSE(log_.Find("observability_stopped").is_null());
}

}  // namespace
}  // namespace tavelo::metrics
