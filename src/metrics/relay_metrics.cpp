/*
 * Builds the metric handles of one relay and hands them out as a list, next to two error
 * constructors. Creating a RelayMetrics makes each metric with its name, help text and labels but
 * registers nothing. A caller that wants the metrics exported takes All() and passes the entries
 * to a registry itself. The fields are const shared pointers, so the set of handles is fixed after
 * construction while the metrics behind them keep changing. The list and the fields share the same
 * metric objects, so an update through a field needs no new call to All().
 */
#include "metrics/relay_metrics.h"

namespace tavelo::metrics {

// The value is built anew on each call rather than kept as a global, so code that runs during
// static initialisation can use it without depending on the order in which source files are
// initialised.
Error ErrAgentNotFound() { return Error("agent not connected"); }

// Kept apart from ErrAgentNotFound because the text describes a later moment: the agent went away
// while a stream to it was being opened, rather than being absent from the start.
Error ErrAgentDisconnected() { return Error("agent disconnected during stream open"); }

// Members are initialised in the order the struct declares them, whatever the order here, so a new
// metric belongs at the same place in both, and in All(). Percentages use a 0-100 scale, even
// TrafficDirectRatio: a 25% share is 25, not 0.25. ConnectionsPerSecond is a counter and so holds
// a running total; a reading of 1200 followed 30 s later by 1500 means 10 per second. The duration
// bounds are in seconds and ascend: a 45 s connection lies above 30 and within 60, while one
// longer than 86400 (a day) exceeds the last bound.
RelayMetrics::RelayMetrics()
    : relayStartTime(std::chrono::system_clock::now()),
      RelayInfo(NewGaugeVec("tavelo_relay_info",
                            "Relay identity information (version, region, zone)",
                            {"relay_id", "version", "region", "zone", "hostname"})),
      RelayISPInfo(NewGaugeVec("tavelo_relay_isp_info", "Relay ISP and geolocation information",
                               {"public_ip", "isp", "country", "city", "latitude", "longitude"})),
      RelayUptime(NewGauge("tavelo_relay_uptime_seconds", "Relay uptime in seconds")),
      ConnectionsActive(
          NewGauge("tavelo_relay_connections_active", "Current number of active connections")),
      ConnectionsMax(NewGauge("tavelo_relay_connections_max", "Maximum connection capacity")),
      ConnectionsUtilization(NewGauge("tavelo_relay_connections_utilization",
                                      "Connection utilization percentage (0-100)")),
      ConnectionsPerSecond(NewCounter("tavelo_relay_connections_per_second_total",
                                      "Total connections accepted per second")),
      StreamsActive(
          NewGauge("tavelo_relay_streams_active", "Current number of active QUIC streams")),
      BandwidthInBytes(
          NewCounter("tavelo_relay_bandwidth_in_bytes_total", "Total inbound bandwidth in bytes")),
      BandwidthOutBytes(NewCounter("tavelo_relay_bandwidth_out_bytes_total",
                                   "Total outbound bandwidth in bytes")),
      CPUUsagePercent(NewGauge("tavelo_relay_cpu_usage_percent", "Relay CPU usage percentage")),
      MemoryUsageBytes(NewGauge("tavelo_relay_memory_usage_bytes", "Relay memory usage in bytes")),
      MemoryUsagePercent(
          NewGauge("tavelo_relay_memory_usage_percent", "Relay memory usage percentage")),
      Tasks(NewGauge("tavelo_relay_tasks", "Current number of tasks")),
      FilesOpen(NewGauge("tavelo_relay_files_open", "Current number of open file descriptors")),
      NetworkPacketsIn(
          NewCounter("tavelo_relay_network_packets_in_total", "Total network packets received")),
      NetworkPacketsOut(
          NewCounter("tavelo_relay_network_packets_out_total", "Total network packets forwarded")),
      NetworkBytesIn(
          NewCounter("tavelo_relay_network_bytes_in_total", "Total network bytes received")),
      NetworkBytesOut(
          NewCounter("tavelo_relay_network_bytes_out_total", "Total network bytes sent")),
      NetworkErrors(NewCounterVec("tavelo_relay_network_errors_total",
                                  "Total network errors by type", {"error_type"})),
      LatencyP95Seconds(
          NewGauge("tavelo_relay_latency_p95_seconds", "95th percentile latency in seconds")),
      LatencyP99Seconds(
          NewGauge("tavelo_relay_latency_p99_seconds", "99th percentile latency in seconds")),
      LoadScore(NewGauge("tavelo_relay_load_score", "Calculated load score (0-100)")),
      RecommendedWeight(
          NewGauge("tavelo_relay_recommended_weight", "Recommended load balancer weight (0-100)")),
      PeersServed(
          NewGauge("tavelo_relay_peers_served", "Number of agents currently using this relay")),
      TrafficDirectRatio(NewGauge("tavelo_relay_traffic_direct_ratio",
                                  "Percentage of direct vs relayed traffic (0-100)")),
      RedirectsIssued(NewCounter("tavelo_relay_redirects_issued_total",
                                 "Total redirects issued to other relays")),
      HealthStatus(
          NewGauge("tavelo_relay_health_status", "Health check status (1=healthy, 0=unhealthy)")),
      ReadyStatus(NewGauge("tavelo_relay_ready_status", "Readiness status (1=ready, 0=not_ready)")),
      LastHeartbeat(NewGauge("tavelo_relay_last_heartbeat_seconds",
                             "Seconds since last successful heartbeat")),
      CertExpiryDays(NewGauge("tavelo_relay_cert_expiry_days", "Days until certificate expiry")),
      ConfigVersion(NewGaugeVec("tavelo_relay_config_version", "Current configuration version",
                                {"version", "checksum"})),
      QueueDepth(NewGauge("tavelo_relay_queue_depth", "Current queue depth (pending datagrams)")),
      QueueMaxDepth(NewGauge("tavelo_relay_queue_max_depth", "Maximum queue depth observed")),
      QueueDropped(NewCounter("tavelo_relay_queue_dropped_total",
                              "Total datagrams dropped due to full queue")),
      BufferUsage(
          NewGauge("tavelo_relay_buffer_usage_bytes", "Current buffer memory usage in bytes")),
      QUICConnectionsActive(
          NewGauge("tavelo_relay_quic_connections_active", "Current active QUIC connections")),
      QUICHandshakesTotal(NewCounterVec("tavelo_relay_quic_handshakes_total",
                                        "Total QUIC handshake attempts", {"status"})),
      QUICConnectionDuration(NewHistogram("tavelo_relay_quic_connection_duration_seconds",
                                          "Duration of QUIC connections",
                                          {1, 5, 30, 60, 300, 900, 3600, 14400, 86400})),
      QUICStreamErrors(NewCounterVec("tavelo_relay_quic_stream_errors_total",
                                     "Total QUIC stream errors", {"error_type"})) {}

// The list is written by hand, so the compiler does not notice a field left out. A metric missing
// here still accepts updates through its field, but a caller that registers the result of this
// method would not export it.
std::vector<AnyMetric> RelayMetrics::All() const {
  // Elements of a braced list are const, so the handles are copied into the vector, not moved, and
  // the fields keep theirs. Each call builds a new vector whose entries share ownership, so a
  // metric stays alive through the list even if the RelayMetrics object is destroyed first.
  return {RelayInfo,
          RelayISPInfo,
          RelayUptime,
          ConnectionsActive,
          ConnectionsMax,
          ConnectionsUtilization,
          ConnectionsPerSecond,
          StreamsActive,
          BandwidthInBytes,
          BandwidthOutBytes,
          CPUUsagePercent,
          MemoryUsageBytes,
          MemoryUsagePercent,
          Tasks,
          FilesOpen,
          NetworkPacketsIn,
          NetworkPacketsOut,
          NetworkBytesIn,
          NetworkBytesOut,
          NetworkErrors,
          LatencyP95Seconds,
          LatencyP99Seconds,
          LoadScore,
          RecommendedWeight,
          PeersServed,
          TrafficDirectRatio,
          RedirectsIssued,
          HealthStatus,
          ReadyStatus,
          LastHeartbeat,
          CertExpiryDays,
          ConfigVersion,
          QueueDepth,
          QueueMaxDepth,
          QueueDropped,
          BufferUsage,
          QUICConnectionsActive,
          QUICHandshakesTotal,
          QUICConnectionDuration,
          QUICStreamErrors};
}

}  // namespace tavelo::metrics
