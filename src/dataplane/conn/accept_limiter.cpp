/*
 * Counts connection attempts per source key and turns a source away once its count passes the
 * limit. Allow does it all under one lock: it drops quiet sources, shrinks an oversized table,
 * then counts the attempt and decides. A count never decays; it starts again only after the
 * source's entry has been removed.
 */
#include "dataplane/conn/accept_limiter.h"

#include <fmt/format.h>

#include "access/security_event.h"
#include "base/net/host_port.h"
#include "metrics/shared_metrics.h"

namespace tavelo::dataplane {

connRateTracker::connRateTracker(std::chrono::nanoseconds window, int max_conns, Clock clock)
    : window_(window), max_conns_(max_conns), clock_(std::move(clock)) {
  // Calling an empty std::function throws, so Allow relies on this default.
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

void connRateTracker::SetMetrics(metrics::Metrics* metrics, std::string component) {
  std::lock_guard lock(mu_);
  metrics_ = metrics;
  component_ = std::move(component);
}

size_t connRateTracker::Size() const {
  std::lock_guard lock(mu_);
  return ip_counts_.size();
}

bool connRateTracker::Allow(const std::string& source_key, base::StructuredLogger* logger) {
  std::lock_guard lock(mu_);
  auto now = clock_();

  // Forget sources quiet for longer than the window.
  std::erase_if(ip_counts_,
                [&](const auto& entry) { return now - entry.second.last_seen > window_; });

  // Checked after the quiet sources are gone and before the new one is added. With a limit of
  // 10000, 10001 entries lose 5000 and keep 5001, picked in the map's own order, not by age.
  if (ip_counts_.size() > max_size_) {
    size_t before = ip_counts_.size();
    size_t to_clear = before / 2;
    for (auto it = ip_counts_.begin(); it != ip_counts_.end() && to_clear > 0; --to_clear) {
      it = ip_counts_.erase(it);
    }
    if (logger) {
      logger->Warn("rate_tracker_memory_pressure",
                   {{"action", "cleared_half_entries"},
                    {"size_before", before},
                    {"size_after", ip_counts_.size()},
                    {"entries_cleared", before - ip_counts_.size()}});
    }
  }

  auto it = ip_counts_.find(source_key);
  if (it != ip_counts_.end()) {
    it->second.count++;
    // Refused attempts refresh the time too, so a source that keeps retrying stays refused until
    // it pauses for longer than the window.
    it->second.last_seen = now;
    // With a limit of 30, attempts 1 to 30 pass and the 31st is refused.
    if (it->second.count > max_conns_) {
      if (logger) {
        access::LogSecurityEvent(
            *logger, "connection_flood", source_key, component_,
            {{"connections", fmt::format("{}", it->second.count)},
             {"window_sec",
              fmt::format("{}",
                          std::chrono::duration_cast<std::chrono::seconds>(window_).count())}});
      }
      if (metrics_) metrics_->RecordRateLimitDecision(component_, false);
      return false;
    }
  } else {
    ip_counts_.emplace(source_key, ipConnCount{1, now});
  }
  if (metrics_) {
    metrics_->RecordRateLimitDecision(component_, true);
    metrics_->SetRateLimitTrackerSize(component_, static_cast<int64_t>(ip_counts_.size()));
  }
  return true;
}

std::string SourceHostKey(const std::string& remote_address) {
  auto hp = base::SplitHostPort(remote_address, base::HostPortRule::kLastColon);
  // An address that cannot be split becomes its own key, so it is still counted.
  return hp ? std::string(hp->first) : remote_address;
}

}  // namespace tavelo::dataplane
