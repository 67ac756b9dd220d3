// The observability bundle start-up builds once for the service "agent": the metric
// registry every metric set registers on and, when a database is named, the PostgreSQL metric
// store that writes the registry's snapshots. Start-up calls Shutdown once on its way out.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/logger.h"
#include "base/result.h"
#include "metrics/metrics_registry.h"
#include "metrics/postgres_storage.h"

namespace tavelo::metrics {

struct ObservabilityConfig {
  std::string Service;      // written into every stored row
  std::string PostgresDSN;  // empty: no metric store
  std::chrono::milliseconds FlushInterval{0};
  int RetentionDays = 0;
};

// The service, a flush interval of 10 s, a retention of 365 days and no database.
ObservabilityConfig DefaultConfig(std::string service);

// A duration as Go prints one: "10s", "1m30s", "1.5s", "250ms", "0s".
std::string DurationText(std::chrono::nanoseconds d);

class Observability {
 public:
  // The bundle with a fresh registry for config.Service; with a PostgresDSN also the metric
  // store, started ("failed to initialize PostgreSQL storage: ..." or "failed to start
  // storage: ..."). With a logger, logs "observability_initialized".
  static Result<std::unique_ptr<Observability>> New(const ObservabilityConfig& config,
                                                    base::StructuredLogger* logger = nullptr,
                                                    PostgresStorage::Options storage_options = {});

  // Stops the metric store when there is one; without one, success.
  Result<void> Shutdown();

  const std::string& Service() const { return service_; }
  std::chrono::system_clock::time_point StartTime() const { return start_time_; }

  // Owned by the bundle for the life of the process; metric sets share it.
  const std::shared_ptr<MetricsRegistry> Registry;
  // The metric store, or none.
  std::unique_ptr<PostgresStorage> Storage;

  base::StructuredLogger* Logger() const { return logger_; }

 private:
  Observability(const ObservabilityConfig& config, base::StructuredLogger* logger);

  base::StructuredLogger* const logger_;  // may be none
  std::string service_;
  std::chrono::system_clock::time_point start_time_;
};

}  // namespace tavelo::metrics
