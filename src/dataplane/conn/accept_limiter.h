// The accept limiter of the QUIC server: counts connection attempts per source host and
// refuses a source that keeps connecting (quiet time 10 s, 30 attempts), logging the
// security event "connection_flood" and counting every decision. Asked by the server's
// accept task for each connection before anything is started for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/logger.h"

namespace tavelo::metrics {
class Metrics;
}

namespace tavelo::dataplane {

class connRateTracker {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  connRateTracker(std::chrono::nanoseconds window, int max_conns, Clock clock = {});

  // Attached by the QUIC server: the shared metrics (or none) and the component label.
  void SetMetrics(metrics::Metrics* metrics, std::string component);
  void SetMaxSize(size_t max_size) { max_size_ = max_size; }

  // True admits the connection from `source_key`; false refuses it.
  bool Allow(const std::string& source_key, base::StructuredLogger* logger);

  size_t Size() const;

 private:
  struct ipConnCount {
    int64_t count = 0;
    std::chrono::steady_clock::time_point last_seen;
  };

  mutable std::mutex mu_;  // guards ip_counts_
  std::unordered_map<std::string, ipConnCount> ip_counts_;
  std::chrono::nanoseconds window_;
  int64_t max_conns_;
  size_t max_size_ = 10000;
  metrics::Metrics* metrics_ = nullptr;
  std::string component_ = "agent";
  Clock clock_;
};

// The accept limiter's key for a remote address "host:port" or "[v6]:port": the host, so
// that every socket of one host counts as one source.
std::string SourceHostKey(const std::string& remote_address);

}  // namespace tavelo::dataplane
