// The optional PostgreSQL metric store of the observability bundle: it keeps a table
// partitioned by month (partitions made ahead of time), writes a snapshot of every registered
// metric every flush interval in batches of at most 500 rows, deletes rows past their
// retention once a day, and writes one last snapshot when stopped.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "base/result.h"
#include "metrics/metric_family.h"
#include "metrics/metric_primitives.h"
#include "metrics/metrics_registry.h"
#include "metrics/pg_connection.h"

namespace tavelo::metrics {

// Rows per transaction.
inline constexpr std::size_t kMetricBatchSize = 500;

// The labels as the JSON object stored in the "labels" column. NUL and invalid UTF-8 become
// U+FFFD: jsonb refuses both, and one such value would fail every later batch.
std::string LabelsJson(const Labels& labels);

class PostgresStorage {
 public:
  struct Options {
    // The wall clock whose local month names the partitions.
    std::function<std::chrono::system_clock::time_point()> clock = std::chrono::system_clock::now;
    std::chrono::steady_clock::duration maintenance_interval = std::chrono::hours(24);
    // The final flush of Stop must not hold up the shutdown for long.
    std::chrono::steady_clock::duration final_flush_limit = std::chrono::seconds(10);
  };

  ~PostgresStorage();
  PostgresStorage(const PostgresStorage&) = delete;
  PostgresStorage& operator=(const PostgresStorage&) = delete;

  // Prepares the table and its partitions, reports the counters stored in the last hour and
  // starts the flush task. Fails with "storage already running" while running.
  Result<void> Start();
  // Ends the flush task, writes one last snapshot (its failure is only logged) and closes the
  // pool. Not running: success at once.
  Result<void> Stop();
  // Writes a snapshot of every registered metric now.
  Result<void> Flush();

 private:
  friend Result<std::unique_ptr<PostgresStorage>> NewPostgresStorage(
      std::string_view dsn, std::shared_ptr<MetricsRegistry> registry,
      std::chrono::milliseconds flushInterval, int retentionDays, base::StructuredLogger* logger,
      Options options);

  PostgresStorage(std::unique_ptr<PgPool> db, std::shared_ptr<MetricsRegistry> registry,
                  std::chrono::milliseconds flushInterval, int retentionDays,
                  base::StructuredLogger* logger, Options options);

  void flushLoop(std::stop_token stop);
  Result<void> flushWithin(const PgDeadline& limit);
  Result<void> initializeSchema();
  Result<void> ensureFuturePartitions();
  Result<void> createPartition(int year, int month);
  Result<void> applyRetentionPolicy();
  Result<void> restoreCounterState();
  Result<void> batchInsert(std::span<const MetricSnapshot> snapshots, const PgDeadline& limit);
  Result<void> insertBatch(std::span<const MetricSnapshot> batch, const PgDeadline& limit);
  // Waits `d`, ending early on the limit's stop token; false when the limit ends first.
  bool pause(std::chrono::steady_clock::duration d, const PgDeadline& limit);

  std::unique_ptr<PgPool> db;
  std::chrono::milliseconds flushInterval;
  int retentionDays;  // read under mu
  std::shared_ptr<MetricsRegistry> registry;
  std::jthread flushTask;  // the flush loop while running; its stop token is the done signal
  std::mutex mu;           // guards isRunning and the reading of retentionDays
  bool isRunning = false;
  base::StructuredLogger* logger;  // may be none
  Options options;

  std::shared_ptr<Histogram> flushDuration;
  std::shared_ptr<Histogram> queryDuration;  // registered, never observed
  std::shared_ptr<Counter> insertErrors;
  std::shared_ptr<Histogram> batchSize;
};

// Opens the pool, checks the server within 5 s and registers the store's four self-metrics on
// the registry (a registration conflict ends the process).
Result<std::unique_ptr<PostgresStorage>> NewPostgresStorage(
    std::string_view dsn, std::shared_ptr<MetricsRegistry> registry,
    std::chrono::milliseconds flushInterval, int retentionDays, base::StructuredLogger* logger,
    PostgresStorage::Options options = {});

}  // namespace tavelo::metrics
