/*
 * Stores snapshots of the metric registry in a PostgreSQL table partitioned by month, and looks
 * after that table. NewPostgresStorage checks that the database answers; Start then prepares the
 * schema and launches the thread that runs flushLoop. A flush passes from flushWithin through
 * batchInsert, which cuts the snapshot into batches and retries them, to insertBatch, which writes
 * one batch as one transaction and skips rows refused for their values. The same thread also
 * creates coming partitions and deletes old rows. Stop joins the thread, flushes once more and
 * closes the pool, after which the store cannot be started again.
 */
#include "metrics/postgres_storage.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <limits>

#include "base/json/json_writer.h"
#include "metrics/observability.h"

namespace tavelo::metrics {

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr auto kPingLimit = 5s;
constexpr auto kBatchLimit = 30s;
constexpr auto kRestoreLimit = 10s;
constexpr auto kCleanupLimit = 5s;
// The list of pauses in batchInsert has one entry fewer than this, so the two have to change
// together.
constexpr int kAttempts = 3;
// Has to stay a plain lower-case identifier. PREPARE and DEALLOCATE use it unquoted, which folds
// it to lower case, while the pipeline sends it as it stands.
constexpr const char* kInsertStatement = "tavelo_insert_metric";

// An existing table is left as it is, so a column changed here does not reach a database that
// already has one. There is no default partition: a row goes in only if its month's partition
// exists. Inserts leave timestamp out, so rows of one transaction share the NOW() of its start.
const char* const kCreateTable =
    "CREATE TABLE IF NOT EXISTS metrics ("
    " id BIGSERIAL,"
    " timestamp TIMESTAMPTZ NOT NULL DEFAULT NOW(),"
    " name VARCHAR(100) NOT NULL,"
    " labels JSONB NOT NULL DEFAULT '{}',"
    " value DOUBLE PRECISION NOT NULL,"
    " count BIGINT DEFAULT 0,"
    " metric_type VARCHAR(20) NOT NULL,"
    " service VARCHAR(50) NOT NULL"
    ") PARTITION BY RANGE (timestamp)";

struct IndexStatement {
  const char* sql;
  const char* failure;
};
// Run in this order once the table exists. An index on the partitioned table is carried over to
// its partitions, later ones included.
const IndexStatement kIndexes[] = {
    {"CREATE INDEX IF NOT EXISTS idx_metrics_name_timestamp ON metrics (name, timestamp DESC)",
     "failed to create name_timestamp index"},
    {"CREATE INDEX IF NOT EXISTS idx_metrics_labels ON metrics USING GIN (labels)",
     "failed to create labels index"},
    {"CREATE INDEX IF NOT EXISTS idx_metrics_service ON metrics (service)",
     "failed to create service index"},
    {"CREATE INDEX IF NOT EXISTS idx_metrics_service_timestamp ON metrics (service, timestamp "
     "DESC)",
     "failed to create service_timestamp index"},
};

struct YearMonth {
  int year;
  int month;  // 1..12

  // Counts months from year 0 so that year ends need no special case. December 2024 plus 1 is 2024
  // * 12 + 11 + 1 = 24300, which gives 2025 and month 1; January 2025 minus 1 is 24299, which
  // gives 2024 and month 12.
  YearMonth Plus(int months) const {
    const int index = year * 12 + (month - 1) + months;
    return {index / 12, index % 12 + 1};
  }
};

// Uses the agent's local time zone. localtime_r fills the caller's own tm, so the thread that
// calls Start and the flush thread do not share a buffer.
YearMonth LocalMonth(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1};
}

std::string PartitionName(YearMonth m) { return fmt::format("metrics_{}_{:02d}", m.year, m.month); }

// Text PostgreSQL reads back as the same double, the infinities and NaN included.
std::string DoubleText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  // to_chars without a precision writes the shortest text that reads back as the same value, at
  // most 24 characters for a double, so the buffer suffices and the result needs no check.
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

std::string ReplaceNul(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\0') {
      out += "\xEF\xBF\xBD";
    } else {
      out += c;
    }
  }
  return out;
}

// A failure that lies in the row's own values, so skipping the row lets the rest through.
bool IsDataError(const Error& e) {
  // For example, a value too long for its VARCHAR column fails with 22001. An error without an
  // SQLSTATE, such as a timeout, has an empty class and is not a data error.
  const std::string_view cls = SqlStateClass(e);
  return cls == "22" || cls == "23" || cls == "54";
}

uint64_t CutToUint64(double v) {
  if (!(v > 0)) return 0;  // NaN and negatives
  // The constant is 2^64, the first double that no longer fits; converting it or anything larger
  // would be undefined. Below it the fraction is dropped: 3.9 gives 3 and 0.5 gives 0.
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

PgDeadline Sooner(const PgDeadline& limit, steady::duration d) {
  const auto now = steady::now();
  // Compares the time left with d: a limit 5 s away beats a d of 30 s, while a call without a
  // limit gets the 30 s. A limit already past leaves a negative remainder and is kept.
  const auto at = limit.at - now < d ? limit.at : now + d;
  return {at, limit.stop};
}

}  // namespace

std::string LabelsJson(const Labels& labels) {
  base::JsonWriter w;
  w.BeginObject();
  for (const auto& [k, v] : labels) {
    // The writer already turns invalid UTF-8 into U+FFFD; NUL it would escape as \u0000,
    // which jsonb refuses.
    w.Key(k.find('\0') == std::string::npos ? std::string_view(k) : ReplaceNul(k));
    if (v.find('\0') == std::string::npos) {
      w.String(v);
    } else {
      w.String(ReplaceNul(v));
    }
  }
  w.EndObject();
  return w.Take();
}

PostgresStorage::PostgresStorage(std::unique_ptr<PgPool> db,
                                 std::shared_ptr<MetricsRegistry> registry,
                                 std::chrono::milliseconds flushInterval, int retentionDays,
                                 base::StructuredLogger* logger, Options options)
    : db(std::move(db)),
      flushInterval(flushInterval),
      retentionDays(retentionDays),
      registry(std::move(registry)),
      logger(logger),
      options(std::move(options)) {}

// The thread works on this object, so it has to end before any member goes, whatever order they
// are declared in. Unlike Stop, this writes no final snapshot.
PostgresStorage::~PostgresStorage() {
  flushTask.request_stop();
  if (flushTask.joinable()) flushTask.join();
}

Result<std::unique_ptr<PostgresStorage>> NewPostgresStorage(
    std::string_view dsn, std::shared_ptr<MetricsRegistry> registry,
    std::chrono::milliseconds flushInterval, int retentionDays, base::StructuredLogger* logger,
    PostgresStorage::Options options) {
  auto db = PgPool::Open(dsn);
  if (!db) return fail(db.error(), "failed to open database");
  if (auto ping = (*db)->Ping(PgDeadline::After(kPingLimit)); !ping) {
    return fail(ping.error(), "failed to ping database");
  }
  std::unique_ptr<PostgresStorage> s(new PostgresStorage(std::move(*db), std::move(registry),
                                                         flushInterval, retentionDays, logger,
                                                         std::move(options)));
  const std::vector<double> seconds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  s->flushDuration = NewHistogram("observability_flush_duration_seconds",
                                  "Time to flush metrics to PostgreSQL", seconds);
  s->queryDuration =
      NewHistogram("observability_query_duration_seconds", "Database query latency", seconds);
  s->insertErrors = NewCounter("observability_insert_errors_total", "Failed metric insertions");
  s->batchSize =
      NewHistogram("observability_batch_size", "Metrics per flush batch", {10, 50, 100, 200, 500});
  // The store's own metrics join the registry it saves, so they are written along with the rest.
  // The parameter was moved from above, hence the way through s.
  s->registry->MustRegister({s->flushDuration, s->queryDuration, s->insertErrors, s->batchSize});
  return s;
}

Result<void> PostgresStorage::Start() {
  {
    std::lock_guard lock(mu);
    if (isRunning) return fail("storage already running");
  }
  if (auto r = initializeSchema(); !r) return fail(r.error(), "failed to initialize schema");
  // A failure here is only logged; the store starts all the same.
  if (auto r = restoreCounterState(); !r && logger != nullptr) {
    logger->Warn("counter_restore_failed", {{"error", r.error()}});
  }
  {
    std::lock_guard lock(mu);
    // mu was free during the schema work, part of which takes it itself, so another Start may have
    // finished meanwhile. Checking again in the same locked block that sets the flag keeps a
    // second thread from replacing the first.
    if (isRunning) return fail("storage already running");
    isRunning = true;
    flushTask = std::jthread([this](std::stop_token stop) { flushLoop(stop); });
  }
  if (logger != nullptr) {
    logger->Info("postgres_storage_started", {{"flush_interval", DurationText(flushInterval)},
                                              {"retention_days", retentionDays}});
  }
  return {};
}

Result<void> PostgresStorage::Stop() {
  {
    std::lock_guard lock(mu);
    // Clearing the flag under the lock makes a repeated Stop return success at once, even while
    // the first is still flushing.
    if (!isRunning) return {};
    isRunning = false;
    flushTask.request_stop();
  }
  // Joined without mu: the loop takes mu in applyRetentionPolicy, so waiting for it with the lock
  // held could hang for good.
  if (flushTask.joinable()) flushTask.join();
  // Comes after the join, so it does not overlap with a flush of the loop, and before Close, which
  // makes Acquire fail. It has a time limit but no stop token, as the loop's token has already
  // fired.
  if (auto r = flushWithin(PgDeadline::After(options.final_flush_limit)); !r) {
    if (logger != nullptr) logger->Error("final_flush_failed", {{"error", r.error()}});
  }
  if (auto r = db->Close(); !r) return fail(r.error(), "failed to close database");
  if (logger != nullptr) logger->Info("observability_stopped");
  return {};
}

Result<void> PostgresStorage::initializeSchema() {
  // Held until the function returns, while createPartition and applyRetentionPolicy each draw
  // another connection, so the pool must allow at least two.
  auto lease = db->Acquire({});
  if (!lease) return fail(lease.error(), "failed to create metrics table");
  auto& c = **lease;
  if (auto r = c.Exec(kCreateTable, {}, {}); !r) {
    return fail(r.error(), "failed to create metrics table");
  }
  for (const IndexStatement& idx : kIndexes) {
    if (auto r = c.Exec(idx.sql, {}, {}); !r) return fail(r.error(), idx.failure);
  }
  const YearMonth now = LocalMonth(options.clock());
  const std::string current = PartitionName(now);
  if (auto v = ValidateMetricName(current); !v) {
    return fail("invalid partition name generated: " + current);
  }
  if (auto r = createPartition(now.year, now.month); !r && logger != nullptr) {
    logger->Info("partition_status", {{"partition", current}, {"status", "exists_or_created"}});
  }
  // The month before too: rows take their month from the database's clock and time zone,
  // which may still be in the previous month when the agent's has moved on.
  const YearMonth previous = now.Plus(-1);
  if (auto r = createPartition(previous.year, previous.month); !r && logger != nullptr) {
    logger->Warn("partition_creation_failed",
                 {{"partition", PartitionName(previous)}, {"error", r.error()}});
  }
  (void)ensureFuturePartitions();
  if (auto r = applyRetentionPolicy(); !r && logger != nullptr) {
    logger->Warn("retention_policy_error", {{"error", r.error()}});
  }
  return {};
}

Result<void> PostgresStorage::createPartition(int year, int month) {
  const YearMonth m{year, month};
  // The upper bound of a range partition is exclusive, so the first day of the next month closes
  // this one without gap or overlap: December 2024 runs from '2024-12-01' to '2025-01-01'.
  const YearMonth next = m.Plus(1);
  const std::string name = PartitionName(m);
  if (auto v = ValidateMetricName(name); !v) return std::unexpected(v.error());
  // DDL takes no parameters; the name passed the pattern and the bounds are numbers.
  const std::string sql = fmt::format(
      "CREATE TABLE IF NOT EXISTS {} PARTITION OF metrics FOR VALUES FROM ('{:04d}-{:02d}-01') "
      "TO ('{:04d}-{:02d}-01')",
      name, m.year, m.month, next.year, next.month);
  auto lease = db->Acquire({});
  if (!lease) return std::unexpected(lease.error());
  if (auto r = (*lease)->Exec(sql, {}, {}); !r) return std::unexpected(r.error());
  return {};
}

// Runs at start and at each maintenance, and IF NOT EXISTS makes the repeats harmless. A month
// that fails is logged and the others are still tried, so the result is always success.
Result<void> PostgresStorage::ensureFuturePartitions() {
  const YearMonth now = LocalMonth(options.clock());
  // In November 2025 this makes December, January 2026 and February 2026.
  for (int i = 1; i <= 3; ++i) {
    const YearMonth m = now.Plus(i);
    const std::string name = PartitionName(m);
    if (!ValidateMetricName(name)) {
      if (logger != nullptr) logger->Warn("invalid_partition_name", {{"partition", name}});
      continue;
    }
    if (auto r = createPartition(m.year, m.month); !r && logger != nullptr) {
      logger->Warn("partition_creation_failed", {{"partition", name}, {"error", r.error()}});
    }
  }
  return {};
}

// Deletes rows by the database's clock, for the whole table whatever the service; emptied
// partitions stay. With 0 days the cutoff is NOW() itself, so all rows stored earlier go.
Result<void> PostgresStorage::applyRetentionPolicy() {
  int days;
  {
    // Copied so that mu is free again before the delete, which may take long.
    std::lock_guard lock(mu);
    days = retentionDays;
  }
  auto lease = db->Acquire({});
  if (!lease) return std::unexpected(lease.error());
  auto r = (*lease)->Exec("DELETE FROM metrics WHERE timestamp < NOW() - make_interval(days => $1)",
                          {std::to_string(days)}, {});
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<void> PostgresStorage::restoreCounterState() {
  const auto limit = PgDeadline::After(kRestoreLimit);
  auto lease = db->Acquire(limit);
  if (!lease) return fail(lease.error(), "failed to query counter state");
  auto rows = (*lease)->Exec(
      "SELECT name, MAX(value) FROM metrics WHERE service = $1 AND metric_type = 'counter' AND "
      "timestamp > NOW() - INTERVAL '1 hour' GROUP BY name",
      {registry->Service()}, limit);
  if (!rows) return fail(rows.error(), "failed to query counter state");
  int restored = 0;
  for (const auto& row : *rows) {
    double value = 0;
    const std::optional<std::string>& text = row.size() == 2 ? row[1] : std::nullopt;
    if (!text || !row[0]) {
      if (logger != nullptr) logger->Warn("counter_scan_failed", {{"error", "null value"}});
      continue;
    }
    const auto res = std::from_chars(text->data(), text->data() + text->size(), value);
    // The number must use up the whole text, so "12x" is refused as well as text that is no number
    // at all.
    if (res.ec != std::errc() || res.ptr != text->data() + text->size()) {
      if (logger != nullptr) {
        logger->Warn("counter_scan_failed", {{"error", "cannot read value " + *text}});
      }
      continue;
    }
    const uint64_t v = CutToUint64(value);
    if (v > 0) {
      if (logger != nullptr) logger->Info("counter_restored", {{"name", *row[0]}, {"value", v}});
      ++restored;
    }
  }
  if (restored > 0 && logger != nullptr) logger->Info("counters_restored", {{"count", restored}});
  return {};
}

void PostgresStorage::flushLoop(std::stop_token stop) {
  // Keeps the rhythm while work is quick. With 10 s between ticks and one due at 100, finishing at
  // 103 sets the next for 110; finishing at 125 sets it for 135, and the ticks at 110 and 120 are
  // gone.
  const auto advance = [](steady::time_point next, steady::duration every) {
    next += every;
    const auto now = steady::now();
    return next > now ? next : now + every;  // ticks missed while busy are dropped
  };
  auto nextFlush = steady::now() + flushInterval;
  auto nextMaintenance = steady::now() + options.maintenance_interval;
  std::mutex wait_mu;
  std::condition_variable_any wake;
  std::unique_lock lock(wait_mu);
  while (!stop.stop_requested()) {
    // The predicate is never true and nobody notifies, so this returns only at the earlier due
    // time or on a stop request.
    wake.wait_until(lock, stop, std::min(nextFlush, nextMaintenance), [] { return false; });
    if (stop.stop_requested()) break;
    const auto now = steady::now();
    // When both are due, maintenance goes first; the flush is then overdue and the next turn's
    // wait ends at once.
    if (now >= nextMaintenance) {
      if (auto r = applyRetentionPolicy(); !r && logger != nullptr) {
        logger->Error("retention_policy_error", {{"error", r.error()}});
      }
      (void)ensureFuturePartitions();
      nextMaintenance = advance(nextMaintenance, options.maintenance_interval);
    } else if (now >= nextFlush) {
      // Passing stop lets Stop cut a running flush short; its final flush then takes a new
      // snapshot.
      if (auto r = flushWithin({steady::time_point::max(), stop}); !r && logger != nullptr) {
        logger->Error("flush_error", {{"error", r.error()}});
      }
      nextFlush = advance(nextFlush, flushInterval);
    }
  }
}

// Has no overall limit, but insertBatch bounds each attempt by kBatchLimit. A batch that keeps
// timing out takes about 3 * 30 s plus 3 s of pauses.
Result<void> PostgresStorage::Flush() { return flushWithin({}); }

Result<void> PostgresStorage::flushWithin(const PgDeadline& limit) {
  const auto start = steady::now();
  const std::vector<MetricSnapshot> snapshots = registry->GetAllMetrics();
  Result<void> r;
  if (!snapshots.empty()) r = batchInsert(snapshots, limit);
  // Measured after the snapshot was taken, failed and empty flushes included, so a flush's own
  // duration is first stored by a later one.
  flushDuration->Observe(std::chrono::duration<double>(steady::now() - start).count());
  return r;
}

bool PostgresStorage::pause(steady::duration d, const PgDeadline& limit) {
  const auto until = steady::now() + d;
  // Gives up at once when the limit would pass during the pause, since no time would be left for
  // another attempt.
  if (until >= limit.at) return false;
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  std::stop_token stop = limit.stop;
  cv.wait_until(lock, stop, until, [] { return false; });
  return !stop.stop_requested();
}

Result<void> PostgresStorage::batchInsert(std::span<const MetricSnapshot> snapshots,
                                          const PgDeadline& limit) {
  if (snapshots.empty()) return {};
  // Observes the size of the whole snapshot, before it is cut into batches.
  batchSize->Observe(static_cast<double>(snapshots.size()));
  const steady::duration pauses[] = {1s, 2s};
  for (std::size_t start = 0, number = 0; start < snapshots.size();
       start += kMetricBatchSize, ++number) {
    const auto batch =
        snapshots.subspan(start, std::min(kMetricBatchSize, snapshots.size() - start));
    Error last;
    int attempt = 1;
    for (;; ++attempt) {
      auto r = insertBatch(batch, limit);
      if (r) break;
      last = r.error();
      // Counts failed attempts, so one batch can add three; insertBatch adds one more for each row
      // it skips.
      insertErrors->Inc();
      if (logger != nullptr) {
        logger->Warn("batch_insert_failed",
                     {{"attempt", attempt}, {"batch", number}, {"error", last}});
      }
      // The last attempt is tested first, so pauses is read only at 0 and 1. Giving up leaves
      // earlier batches committed and later ones unsent.
      if (attempt == kAttempts || !pause(pauses[attempt - 1], limit)) {
        return fail(last,
                    fmt::format("failed to insert batch {} after {} attempts", number, attempt));
      }
    }
  }
  return {};
}

Result<void> PostgresStorage::insertBatch(std::span<const MetricSnapshot> batch,
                                          const PgDeadline& limit) {
  const PgDeadline d = Sooner(limit, kBatchLimit);

  // Three steps per row: each insert under its own savepoint, so a row the server refuses for
  // its values can be rolled back alone and skipped.
  std::vector<PgStep> steps;
  // Borrowed pointers into the caller's snapshots. Entry i owns steps 3i to 3i + 2, so a row must
  // enter both lists or neither; a refused name is therefore skipped before either grows.
  std::vector<const MetricSnapshot*> rows;
  steps.reserve(batch.size() * 3);
  rows.reserve(batch.size());
  const std::string& service = registry->Service();
  for (const MetricSnapshot& s : batch) {
    if (!ValidateMetricName(s.Name)) {
      if (logger != nullptr) logger->Warn("invalid_metric_name", {{"name", s.Name}});
      continue;
    }
    rows.push_back(&s);
    steps.push_back({PgStep::Kind::kQuery, "SAVEPOINT row"});
    PgStep insert{PgStep::Kind::kExecPrepared, kInsertStatement};
    // The order has to match $1 to $6 in the PREPARE below. Only histograms carry a count; other
    // types store 0.
    insert.params = {s.Name,
                     LabelsJson(s.Labels),
                     DoubleText(s.Value),
                     std::to_string(s.Type == MetricType::kHistogram ? s.Count : 0),
                     std::string(String(s.Type)),
                     service};
    steps.push_back(std::move(insert));
    steps.push_back({PgStep::Kind::kQuery, "RELEASE SAVEPOINT row"});
  }

  // Taken only after the steps are built, so no connection is held during that work.
  auto lease = db->Acquire(d);
  if (!lease) return fail(lease.error(), "failed to begin transaction");
  PgConnection& c = **lease;
  if (auto r = c.Exec("BEGIN", {}, d); !r) return fail(r.error(), "failed to begin transaction");

  // Every way out below ends the transaction and closes the statement; a connection where
  // that fails is not reused.
  bool committed = false, prepared = false;
  // Declared after lease and so destroyed before it: the connection is tidied while still on loan.
  // The flags are references, so the destructor sees their values at the moment of leaving.
  struct Cleanup {
    PgConnection& c;
    const bool& committed;
    const bool& prepared;
    ~Cleanup() {
      const auto d = PgDeadline::After(kCleanupLimit);
      if (!committed && !c.Exec("ROLLBACK", {}, d)) c.MarkBroken();
      // A prepared statement belongs to the session and outlives a rollback. Left behind, it would
      // make the next PREPARE of this name fail on the reused connection.
      if (prepared && !c.Exec(fmt::format("DEALLOCATE {}", kInsertStatement), {}, d)) {
        c.MarkBroken();
      }
    }
  } cleanup{c, committed, prepared};

  if (auto r = c.Exec(fmt::format("PREPARE {} (text, jsonb, float8, int8, text, text) AS "
                                  "INSERT INTO metrics (name, labels, value, count, "
                                  "metric_type, service) VALUES ($1, $2, $3, $4, $5, $6)",
                                  kInsertStatement),
                      {}, d);
      !r) {
    return fail(r.error(), "failed to prepare statement");
  }
  prepared = true;

  std::size_t from = 0;
  while (from < rows.size()) {
    // Sends everything from row from onwards. Rows before it are already in the transaction or
    // were skipped.
    auto outcomes = c.Pipeline(std::span(steps).subspan(from * 3), d);
    if (!outcomes) return fail(outcomes.error(), "failed to insert metric " + rows[from]->Name);
    // The first outcome that is not ok is the real failure; the steps after it were merely not
    // run.
    const auto bad = std::find_if(outcomes->begin(), outcomes->end(),
                                  [](const PgStepOutcome& o) { return !o.ok(); });
    if (bad == outcomes->end()) break;
    // Step 7 of a first pass is the insert of row 2, as 7 / 3 = 2 and 7 % 3 = 1. If that row is
    // skipped, from becomes 3, and step 4 of the next pass belongs to row 3 + 1 = 4.
    const std::size_t step = static_cast<std::size_t>(bad - outcomes->begin());
    const std::size_t row = from + step / 3;
    const Error cause = bad->error.value_or(Error("statement aborted"));
    // Only the insert itself may fail for its data. Anything else ends the batch, and batchInsert
    // decides whether to try it again.
    if (step % 3 != 1 || !IsDataError(cause)) {
      return fail(cause, "failed to insert metric " + rows[row]->Name);
    }
    // Rolling back revives the failed transaction and keeps the rows before this one, but leaves
    // the savepoint in place, so it is released as well.
    const PgStep undo[] = {{PgStep::Kind::kQuery, "ROLLBACK TO SAVEPOINT row"},
                           {PgStep::Kind::kQuery, "RELEASE SAVEPOINT row"}};
    auto undone = c.Pipeline(undo, d);
    if (!undone || !(*undone)[0].ok() || !(*undone)[1].ok()) {
      return fail(cause, "failed to insert metric " + rows[row]->Name);
    }
    insertErrors->Inc();
    if (logger != nullptr) {
      logger->Warn("metric_row_skipped", {{"metric", rows[row]->Name}, {"error", cause}});
    }
    // The rows after the refused one were not run, so the next pass sends them again. If it was
    // the last row, the loop ends and the rest is committed.
    from = row + 1;
  }

  if (auto r = c.Exec("COMMIT", {}, d); !r) return fail(r.error(), "failed to commit transaction");
  // Set only once COMMIT has succeeded; until then the clean-up rolls back.
  committed = true;
  return {};
}

}  // namespace tavelo::metrics
