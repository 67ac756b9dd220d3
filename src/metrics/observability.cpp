#include "metrics/observability.h"

namespace tavelo::metrics {

ObservabilityConfig DefaultConfig(std::string service) {
  ObservabilityConfig c;
  c.Service = std::move(service);
  c.FlushInterval = std::chrono::seconds(10);
  c.RetentionDays = 365;
  return c;
}

Observability::Observability(const ObservabilityConfig& config)
    : Registry(NewMetricsRegistry(config.Service)),
      service_(config.Service),
      start_time_(std::chrono::system_clock::now()) {}

Result<std::unique_ptr<Observability>> Observability::New(const ObservabilityConfig& config) {
  if (!config.PostgresDSN.empty()) {
    // Silently running without the store the operator asked for would lose every snapshot.
    return fail(Error("metric store not available in this build"),
                "failed to initialize PostgreSQL storage");
  }
  return std::unique_ptr<Observability>(new Observability(config));
}

Result<void> Observability::Shutdown() { return {}; }

}  // namespace tavelo::metrics
