/*
 * Sets up a service's metric registry and, when a PostgreSQL DSN is configured, the storage that
 * is given that registry. New starts the storage before handing out the object, and Shutdown stops
 * it. The duration formatting here serves the startup log entry.
 */
#include "metrics/observability.h"

#include <cstdint>

namespace tavelo::metrics {

ObservabilityConfig DefaultConfig(std::string service) {
  ObservabilityConfig c;
  c.Service = std::move(service);
  c.FlushInterval = std::chrono::seconds(10);
  c.RetentionDays = 365;
  return c;
}

namespace {

// `v` in units of 10^-digits: the whole part, then the fraction without trailing zeros.
std::string Scaled(uint64_t v, int digits) {
  // `digits` must be at least 1: for 0 the remainder's text "0" would already be longer than the
  // padding below allows.
  uint64_t unit = 1;
  for (int i = 0; i < digits; ++i) unit *= 10;
  std::string out = std::to_string(v / unit);
  std::string frac = std::to_string(v % unit);
  // Restores the leading zeros lost in the number: 1050 with 3 digits has the remainder "50",
  // padded to "050", and gives "1.05".
  frac.insert(0, static_cast<std::size_t>(digits) - frac.size(), '0');
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  if (!frac.empty()) out += "." + frac;
  return out;
}

}  // namespace

std::string DurationText(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  // Negated as unsigned because the smallest int64_t has no positive counterpart in its own type.
  uint64_t u = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  constexpr uint64_t kSecond = 1'000'000'000;
  if (u == 0) {
    return "0s";
  } else if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1'000'000) {
    out = Scaled(u, 3) + "\xC2\xB5s";  // µs
  } else if (u < kSecond) {
    out = Scaled(u, 6) + "ms";
  } else {
    const uint64_t hours = u / (3600 * kSecond);
    u -= hours * 3600 * kSecond;
    const uint64_t minutes = u / (60 * kSecond);
    u -= minutes * 60 * kSecond;
    if (hours > 0) out += std::to_string(hours) + "h";
    // Minutes appear after hours even when zero: 3600 seconds give "1h0m0s", while 90 seconds give
    // "1m30s".
    if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
    out += Scaled(u, 9) + "s";
  }
  return n < 0 ? "-" + out : out;
}

Observability::Observability(const ObservabilityConfig& config, base::StructuredLogger* logger)
    : Registry(NewMetricsRegistry(config.Service)),
      logger_(logger),
      service_(config.Service),
      start_time_(std::chrono::system_clock::now()) {}

Result<std::unique_ptr<Observability>> Observability::New(
    const ObservabilityConfig& config, base::StructuredLogger* logger,
    PostgresStorage::Options storage_options) {
  std::unique_ptr<Observability> obs(new Observability(config, logger));
  if (!config.PostgresDSN.empty()) {
    auto storage = NewPostgresStorage(config.PostgresDSN, obs->Registry, config.FlushInterval,
                                      config.RetentionDays, logger, std::move(storage_options));
    if (!storage) return fail(storage.error(), "failed to initialize PostgreSQL storage");
    // The storage is attached to the object only once started, so a failure in either step returns
    // an error and no half-started object.
    if (auto r = (*storage)->Start(); !r) return fail(r.error(), "failed to start storage");
    obs->Storage = std::move(*storage);
  }
  if (logger != nullptr) {
    logger->Info("observability_initialized",
                 {{"service", config.Service},
                  {"postgresql", !config.PostgresDSN.empty()},
                  {"flush_interval", DurationText(config.FlushInterval)},
                  {"retention_days", config.RetentionDays}});
  }
  return obs;
}

Result<void> Observability::Shutdown() {
  // Without a DSN there is no storage, and shutting down simply succeeds.
  if (!Storage) return {};
  return Storage->Stop();
}

}  // namespace tavelo::metrics
