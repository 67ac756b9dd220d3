// The shared metric set: 63 metrics of the local HTTP API, QUIC, mesh ingress, heartbeat and
// certificate timings, coordinator and relay figures, AF_XDP and ingress relays. Start-up
// creates it once on the observability registry; the heartbeat loop and the data plane
// update its handles, and the local HTTP API counts every request through WrapHandler.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/http_metrics.h"
#include "metrics/metrics_registry.h"

namespace tavelo::metrics {

class Metrics {
 public:
  // Creates the 63 metrics and registers them, in field order, on `registry` (a new one for
  // `service` when none is given). A name the registry already holds for the same kind is
  // skipped silently: that handle still works but the registry shows the earlier metric.
  Metrics(std::string service, std::shared_ptr<MetricsRegistry> registry);
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // One decision of a rate limiter (the accept limiter passes "agent").
  void RecordRateLimitDecision(std::string_view component, bool allowed);
  // The number of remote addresses a rate limiter tracks.
  void SetRateLimitTrackerSize(std::string_view component, int64_t size);

  // Counts and times one request of the local HTTP API. The labels are bounded whatever the
  // request: a path that matched no route is counted as "unmatched", a method outside the
  // standard set as "OTHER".
  void RecordHttpRequest(std::string_view method, std::string_view path, bool path_matched_route,
                         int status, std::chrono::nanoseconds elapsed);
  // A handler that measures every request passed to `next`; `is_route` tells whether a path
  // is one of the route table's. Nothing is recorded when `next` throws.
  base::HttpHandler WrapHandler(base::HttpHandler next, RouteMatcher is_route);
  // The "/metrics" handler over this set's registry.
  base::HttpHandler Handler() const;

  // Every handle, in field order.
  std::vector<AnyMetric> All() const;

  const std::shared_ptr<MetricsRegistry> Registry;
  const std::shared_ptr<CounterVec> HTTPRequestsTotal;
  const std::shared_ptr<HistogramVec> HTTPRequestDuration;
  const std::shared_ptr<Counter> EnrollsTotal;
  const std::shared_ptr<Counter> HeartbeatsTotal;
  const std::shared_ptr<CounterVec> AuthFailuresTotal;
  const std::shared_ptr<Counter> QuicDatagramsInTotal;
  const std::shared_ptr<Counter> QuicDatagramsOutTotal;
  const std::shared_ptr<CounterVec> QuicDatagramsDroppedTotal;
  const std::shared_ptr<CounterVec> QuicInitialsDroppedTotal;
  const std::shared_ptr<Gauge> QuicConnectionsActive;
  const std::shared_ptr<Counter> QuicConnectionsTotal;
  const std::shared_ptr<Histogram> QuicConnectionDuration;
  const std::shared_ptr<Counter> QuicBytesInTotal;
  const std::shared_ptr<Counter> QuicBytesOutTotal;
  const std::shared_ptr<CounterVec> QuicConnectionsRejectedTotal;
  const std::shared_ptr<CounterVec> QuicRateLimitDecisionsTotal;
  const std::shared_ptr<GaugeVec> QuicRateLimitTrackerSize;
  const std::shared_ptr<Gauge> SSEConnections;
  const std::shared_ptr<Counter> MeshIngressStreamsTotal;
  const std::shared_ptr<Counter> MeshIngressProxyErrorsTotal;
  const std::shared_ptr<Counter> MeshIngressHandshakeFailuresTotal;
  const std::shared_ptr<CounterVec> QuicStreamsRefusedTotal;
  const std::shared_ptr<HistogramVec> HeartbeatLatency;
  const std::shared_ptr<HistogramVec> CertificateRenewalDuration;
  const std::shared_ptr<GaugeVec> CertificateExpiryDays;
  const std::shared_ptr<Gauge> DatabaseConnectionsActive;
  const std::shared_ptr<Gauge> DatabaseConnectionsIdle;
  const std::shared_ptr<Gauge> DatabaseConnectionsMax;
  const std::shared_ptr<Gauge> DatabaseConnectionWaitCount;
  const std::shared_ptr<Gauge> DatabaseConnectionWaitSeconds;
  const std::shared_ptr<Gauge> DatabaseSQLiteReadOps;
  const std::shared_ptr<Gauge> DatabaseSQLiteWriteOps;
  const std::shared_ptr<Gauge> DatabaseSQLiteLockContention;
  const std::shared_ptr<Gauge> RelayCommandQueueDepth;
  const std::shared_ptr<Gauge> PeersTotal;
  const std::shared_ptr<Gauge> PeersOnline;
  const std::shared_ptr<Gauge> PeersOffline;
  const std::shared_ptr<Gauge> AvailabilityPercent;
  const std::shared_ptr<Counter> QuicAcceptErrorsTotal;
  const std::shared_ptr<CounterVec> RelayAgentIdentifyTotal;
  const std::shared_ptr<CounterVec> RelayStreamForwardTotal;
  const std::shared_ptr<CounterVec> RelayRedirectCommandsTotal;
  const std::shared_ptr<CounterVec> RelayCertRenewalTotal;
  const std::shared_ptr<Counter> RelayHeartbeatFailuresTotal;
  const std::shared_ptr<Counter> RelayRateLimitViolationsTotal;
  const std::shared_ptr<Counter> RelaySendLoopTimeoutsTotal;
  const std::shared_ptr<Counter> AFXDPRecvErrorsTotal;
  const std::shared_ptr<Counter> AFXDPDroppedTotal;
  const std::shared_ptr<Counter> AFXDPTxErrorsTotal;
  const std::shared_ptr<Gauge> AFXDPReady;
  const std::shared_ptr<CounterVec> IngressRequestsTotal;
  const std::shared_ptr<HistogramVec> IngressRequestDuration;
  const std::shared_ptr<CounterVec> TCPRelayStarted;
  const std::shared_ptr<HistogramVec> TCPRelayEnded;
  const std::shared_ptr<CounterVec> TCPRelayBytesIn;
  const std::shared_ptr<CounterVec> TCPRelayBytesOut;
  const std::shared_ptr<CounterVec> TCPRelayDialError;
  const std::shared_ptr<CounterVec> TCPRelayRejected;
  const std::shared_ptr<CounterVec> UDPRelayStarted;
  const std::shared_ptr<HistogramVec> UDPRelayEnded;
  const std::shared_ptr<CounterVec> UDPRelayBytesIn;
  const std::shared_ptr<CounterVec> UDPRelayBytesOut;
  const std::shared_ptr<CounterVec> UDPRelayDialError;
};

std::unique_ptr<Metrics> NewWithRegistry(std::string service,
                                         std::shared_ptr<MetricsRegistry> registry);

}  // namespace tavelo::metrics
