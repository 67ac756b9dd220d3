// The metric catalogue of a relay server, kept beside the agent's own sets because the relay
// envelope shares its package. The agent creates it but never registers, writes or reads
// it: none of these metrics appears in the agent's metrics text or metric store.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "base/result.h"
#include "metrics/metrics_registry.h"

namespace tavelo::metrics {

// The two error values of the relay package.
Error ErrAgentNotFound();      // "agent not connected"
Error ErrAgentDisconnected();  // "agent disconnected during stream open"

struct RelayMetrics {
  // Creates the 40 metrics; a plain counter name that fails the name check stops the process.
  RelayMetrics();
  RelayMetrics(const RelayMetrics&) = delete;
  RelayMetrics& operator=(const RelayMetrics&) = delete;

  // Every handle, in field order.
  std::vector<AnyMetric> All() const;

  const std::chrono::system_clock::time_point relayStartTime;
  const std::shared_ptr<GaugeVec> RelayInfo;
  const std::shared_ptr<GaugeVec> RelayISPInfo;
  const std::shared_ptr<Gauge> RelayUptime;
  const std::shared_ptr<Gauge> ConnectionsActive;
  const std::shared_ptr<Gauge> ConnectionsMax;
  const std::shared_ptr<Gauge> ConnectionsUtilization;
  const std::shared_ptr<Counter> ConnectionsPerSecond;
  const std::shared_ptr<Gauge> StreamsActive;
  const std::shared_ptr<Counter> BandwidthInBytes;
  const std::shared_ptr<Counter> BandwidthOutBytes;
  const std::shared_ptr<Gauge> CPUUsagePercent;
  const std::shared_ptr<Gauge> MemoryUsageBytes;
  const std::shared_ptr<Gauge> MemoryUsagePercent;
  const std::shared_ptr<Gauge> Tasks;
  const std::shared_ptr<Gauge> FilesOpen;
  const std::shared_ptr<Counter> NetworkPacketsIn;
  const std::shared_ptr<Counter> NetworkPacketsOut;
  const std::shared_ptr<Counter> NetworkBytesIn;
  const std::shared_ptr<Counter> NetworkBytesOut;
  const std::shared_ptr<CounterVec> NetworkErrors;
  const std::shared_ptr<Gauge> LatencyP95Seconds;
  const std::shared_ptr<Gauge> LatencyP99Seconds;
  const std::shared_ptr<Gauge> LoadScore;
  const std::shared_ptr<Gauge> RecommendedWeight;
  const std::shared_ptr<Gauge> PeersServed;
  const std::shared_ptr<Gauge> TrafficDirectRatio;
  const std::shared_ptr<Counter> RedirectsIssued;
  const std::shared_ptr<Gauge> HealthStatus;
  const std::shared_ptr<Gauge> ReadyStatus;
  const std::shared_ptr<Gauge> LastHeartbeat;
  const std::shared_ptr<Gauge> CertExpiryDays;
  const std::shared_ptr<GaugeVec> ConfigVersion;
  const std::shared_ptr<Gauge> QueueDepth;
  const std::shared_ptr<Gauge> QueueMaxDepth;
  const std::shared_ptr<Counter> QueueDropped;
  const std::shared_ptr<Gauge> BufferUsage;
  const std::shared_ptr<Gauge> QUICConnectionsActive;
  const std::shared_ptr<CounterVec> QUICHandshakesTotal;
  const std::shared_ptr<Histogram> QUICConnectionDuration;
  const std::shared_ptr<CounterVec> QUICStreamErrors;
};

}  // namespace tavelo::metrics
