/*
 * Builds the shared metric set of a service and registers it during construction, so callers can
 * update the fields as soon as they hold the object. NewWithRegistry passes its arguments to the
 * constructor, which settles on a registry, creates the metrics, then walks All() and offers each
 * entry to that registry. Afterwards an update goes straight to a metric through its handle,
 * without passing through the registry. Two helpers wrap the labelled rate limit metrics so that
 * their label names and decision words are written in one place.
 */
#include "metrics/shared_metrics.h"

namespace tavelo::metrics {

// A given registry is used as it is and `service` is then ignored; with a null one, a new registry
// is made from `service`. The test on `registry` runs before the move, but the parameter is empty
// afterwards, so the body must use the member Registry. Each distinct combination of label values
// is its own series: 3 methods, 20 paths and 4 statuses can give 240 request counters, and as many
// histograms with 11 bounds each. Label values taken from unbounded input would therefore grow
// memory and output without limit. Histogram bounds are in seconds and ascend: a 0.3 s heartbeat
// lies above 0.25 and within 0.5.
Metrics::Metrics(std::string service, std::shared_ptr<MetricsRegistry> registry)
    : Registry(registry ? std::move(registry) : NewMetricsRegistry(std::move(service))),
      HTTPRequestsTotal(NewCounterVec("tavelo_http_requests_total",
                                      "Total number of HTTP requests.",
                                      {"method", "path", "status"})),
      HTTPRequestDuration(NewHistogramVec(
          "tavelo_http_request_duration_seconds", "HTTP request duration in seconds.",
          {"method", "path", "status"}, {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10})),
      EnrollsTotal(NewCounter("tavelo_enrolls_total", "Total number of successful enrollments.")),
      HeartbeatsTotal(
          NewCounter("tavelo_heartbeats_total", "Total number of successful heartbeats.")),
      AuthFailuresTotal(NewCounterVec("tavelo_auth_failures_total",
                                      "Total number of authentication failures.", {"reason"})),
      QuicDatagramsInTotal(
          NewCounter("tavelo_quic_datagrams_in_total", "Total number of QUIC datagrams received.")),
      QuicDatagramsOutTotal(
          NewCounter("tavelo_quic_datagrams_out_total", "Total number of QUIC datagrams sent.")),
      QuicDatagramsDroppedTotal(NewCounterVec("tavelo_quic_datagrams_dropped_total",
                                              "Total number of QUIC datagrams dropped.",
                                              {"reason"})),
      QuicInitialsDroppedTotal(NewCounterVec("tavelo_quic_initials_dropped_total",
                                             "Total number of QUIC client Initials that built no "
                                             "connection (answered with a Retry or dropped).",
                                             {"reason"})),
      QuicConnectionsActive(
          NewGauge("tavelo_quic_connections_active", "Current number of active QUIC connections.")),
      QuicConnectionsTotal(NewCounter("tavelo_quic_connections_total",
                                      "Total number of QUIC connections accepted over lifetime.")),
      QuicConnectionDuration(NewHistogram("tavelo_quic_connection_duration_seconds",
                                          "Duration of QUIC connections in seconds.",
                                          {1, 5, 30, 60, 300, 900, 3600, 14400, 86400})),
      QuicBytesInTotal(NewCounter("tavelo_quic_bytes_in_total", "Total bytes received via QUIC.")),
      QuicBytesOutTotal(NewCounter("tavelo_quic_bytes_out_total", "Total bytes sent via QUIC.")),
      QuicConnectionsRejectedTotal(NewCounterVec("tavelo_quic_connections_rejected_total",
                                                 "Total number of rejected QUIC connections.",
                                                 {"reason"})),
      QuicRateLimitDecisionsTotal(NewCounterVec("tavelo_quic_rate_limit_decisions_total",
                                                "Total QUIC rate limiting decisions.",
                                                {"component", "decision"})),
      QuicRateLimitTrackerSize(NewGaugeVec("tavelo_quic_rate_limit_tracker_size",
                                           "Current size of rate limiter IP tracker map.",
                                           {"component"})),
      SSEConnections(NewGauge("tavelo_sse_connections", "Number of active SSE connections.")),
      MeshIngressStreamsTotal(NewCounter("tavelo_mesh_ingress_streams_total",
                                         "Total number of mesh ingress streams opened.")),
      MeshIngressProxyErrorsTotal(NewCounter("tavelo_mesh_ingress_proxy_errors_total",
                                             "Total number of mesh ingress proxy errors.")),
      MeshIngressHandshakeFailuresTotal(
          NewCounter("tavelo_mesh_ingress_handshake_failures_total",
                     "Total number of mesh ingress handshake failures.")),
      QuicStreamsRefusedTotal(NewCounterVec("tavelo_quic_streams_refused_total",
                                            "Total peer streams reset beyond a stream cap.",
                                            {"limit"})),
      HeartbeatLatency(NewHistogramVec("tavelo_heartbeat_latency_seconds",
                                       "Heartbeat round-trip latency by component and outcome.",
                                       {"component", "status"},
                                       {0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30})),
      CertificateRenewalDuration(
          NewHistogramVec("tavelo_certificate_renewal_duration_seconds",
                          "Certificate renewal latency by component and outcome.",
                          {"component", "status"}, {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60})),
      CertificateExpiryDays(NewGaugeVec("tavelo_certificate_expiry_days",
                                        "Days until certificate expiry by component.",
                                        {"component"})),
      DatabaseConnectionsActive(
          NewGauge("tavelo_db_connections_active", "Active database connections in use.")),
      DatabaseConnectionsIdle(
          NewGauge("tavelo_db_connections_idle", "Idle database connections in pool.")),
      DatabaseConnectionsMax(
          NewGauge("tavelo_db_connections_max", "Maximum configured database connections.")),
      DatabaseConnectionWaitCount(
          NewGauge("tavelo_db_connection_wait_count",
                   "Cumulative number of waits for a database connection.")),
      DatabaseConnectionWaitSeconds(
          NewGauge("tavelo_db_connection_wait_seconds",
                   "Cumulative time spent waiting for a database connection.")),
      DatabaseSQLiteReadOps(NewGauge("tavelo_db_sqlite_read_ops",
                                     "Total SQLite read operations observed by the hybrid store.")),
      DatabaseSQLiteWriteOps(
          NewGauge("tavelo_db_sqlite_write_ops",
                   "Total SQLite write operations observed by the hybrid store.")),
      DatabaseSQLiteLockContention(NewGauge("tavelo_db_sqlite_lock_contention_percent",
                                            "Estimated SQLite lock contention percentage.")),
      RelayCommandQueueDepth(
          NewGauge("tavelo_relay_command_queue_depth",
                   "Total pending relay control commands queued by the coordinator.")),
      PeersTotal(NewGauge("tavelo_peers_total",
                          "Current total number of peers known to the coordinator.")),
      PeersOnline(NewGauge("tavelo_peers_online",
                           "Current number of peers considered online by the coordinator.")),
      PeersOffline(NewGauge("tavelo_peers_offline",
                            "Current number of peers considered offline by the coordinator.")),
      AvailabilityPercent(NewGauge("tavelo_availability_percent",
                                   "Current coordinator peer availability percentage.")),
      QuicAcceptErrorsTotal(NewCounter("tavelo_quic_accept_errors_total",
                                       "Total number of QUIC accept loop errors.")),
      RelayAgentIdentifyTotal(NewCounterVec("tavelo_relay_agent_identify_total",
                                            "Total agent identification attempts.", {"status"})),
      RelayStreamForwardTotal(NewCounterVec("tavelo_relay_stream_forward_total",
                                            "Total stream forward attempts.", {"status"})),
      RelayRedirectCommandsTotal(NewCounterVec("tavelo_relay_redirect_commands_total",
                                               "Total redirect commands processed.", {"status"})),
      RelayCertRenewalTotal(NewCounterVec("tavelo_relay_cert_renewal_total",
                                          "Total certificate renewal attempts.", {"status"})),
      RelayHeartbeatFailuresTotal(
          NewCounter("tavelo_relay_heartbeat_failures_total", "Total relay heartbeat failures.")),
      RelayRateLimitViolationsTotal(
          NewCounter("tavelo_relay_rate_limit_violations_total",
                     "Total rate limit violations (datagrams dropped due to rate limiting).")),
      RelaySendLoopTimeoutsTotal(NewCounter("tavelo_relay_send_loop_timeouts_total",
                                            "Total send loop timeouts due to QUIC flow control.")),
      AFXDPRecvErrorsTotal(
          NewCounter("tavelo_af_xdp_rx_errors_total", "Total number of AF_XDP receive errors.")),
      AFXDPDroppedTotal(
          NewCounter("tavelo_af_xdp_drops_total", "Total number of AF_XDP packets dropped.")),
      AFXDPTxErrorsTotal(
          NewCounter("tavelo_af_xdp_tx_errors_total", "Total number of AF_XDP transmit errors.")),
      AFXDPReady(NewGauge("tavelo_af_xdp_ready", "AF_XDP readiness status.")),
      IngressRequestsTotal(NewCounterVec("tavelo_ingress_requests_total",
                                         "Total number of ingress requests per resource.",
                                         {"resource_id", "host", "mode", "status"})),
      IngressRequestDuration(
          NewHistogramVec("tavelo_ingress_request_duration_seconds",
                          "Ingress request duration per resource.", {"resource_id", "host", "mode"},
                          {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10})),
      TCPRelayStarted(NewCounterVec("tavelo_tcp_relay_started_total",
                                    "Total number of TCP relay sessions started.",
                                    {"resource_id", "host", "mode"})),
      TCPRelayEnded(NewHistogramVec("tavelo_tcp_relay_duration_seconds",
                                    "Duration of TCP relay sessions.",
                                    {"resource_id", "host", "mode"}, {0.1, 1, 10, 60, 300, 3600})),
      TCPRelayBytesIn(NewCounterVec("tavelo_tcp_relay_bytes_in_total",
                                    "Total bytes received via TCP relay.",
                                    {"resource_id", "host", "mode"})),
      TCPRelayBytesOut(NewCounterVec("tavelo_tcp_relay_bytes_out_total",
                                     "Total bytes sent via TCP relay.",
                                     {"resource_id", "host", "mode"})),
      TCPRelayDialError(NewCounterVec("tavelo_tcp_relay_dial_errors_total",
                                      "Total TCP relay dial errors.",
                                      {"resource_id", "host", "mode"})),
      TCPRelayRejected(NewCounterVec("tavelo_tcp_relay_rejected_total",
                                     "Total TCP relay rejections.",
                                     {"resource_id", "host", "mode", "reason"})),
      UDPRelayStarted(NewCounterVec("tavelo_udp_relay_started_total",
                                    "Total number of UDP relay sessions started.",
                                    {"resource_id", "host", "mode"})),
      UDPRelayEnded(NewHistogramVec("tavelo_udp_relay_duration_seconds",
                                    "Duration of UDP relay sessions.",
                                    {"resource_id", "host", "mode"}, {0.1, 1, 10, 60, 300, 3600})),
      UDPRelayBytesIn(NewCounterVec("tavelo_udp_relay_bytes_in_total",
                                    "Total bytes received via UDP relay.",
                                    {"resource_id", "host", "mode"})),
      UDPRelayBytesOut(NewCounterVec("tavelo_udp_relay_bytes_out_total",
                                     "Total bytes sent via UDP relay.",
                                     {"resource_id", "host", "mode"})),
      UDPRelayDialError(NewCounterVec("tavelo_udp_relay_dial_errors_total",
                                      "Total UDP relay dial errors.",
                                      {"resource_id", "host", "mode"})) {
  // All() can be called here because the body runs after every member has been initialised; from
  // the initialiser list it would read handles that do not exist yet. A refused entry does not end
  // the loop, so if the third is refused the fourth is still offered. The loop passes a const
  // entry of a temporary list, so registration cannot swap the field for a metric the registry
  // already holds. After a conflict the field keeps pointing at the metric created above, and
  // updates through it do not reach the one registered earlier. This matters when two sets are
  // built on one registry, since both offer the same names.
  for (const AnyMetric& m : All()) {
    // Conflicts are ignored on purpose: the set stays usable whatever the registry held.
    (void)Registry->Register(m);
  }
}

// This list decides what the constructor registers. A metric added to the class but not here would
// compile and count normally, yet stay out of the registry. The order follows the initialiser
// list, which makes the two easy to compare, and it is also the order of registration: if two
// entries ever shared a name, the earlier one would be offered first.
std::vector<AnyMetric> Metrics::All() const {
  // The handles are copied, so the vector shares the metrics with the fields and later updates are
  // visible through both. Entries have different kinds, which AnyMetric brings under one type.
  // TCPRelayEnded and UDPRelayEnded are duration histograms, so their observation counts also give
  // the number of sessions recorded as ended. The rejection counter exists for TCP relays and has
  // no UDP counterpart, so the two groups differ in length.
  return {HTTPRequestsTotal,
          HTTPRequestDuration,
          EnrollsTotal,
          HeartbeatsTotal,
          AuthFailuresTotal,
          QuicDatagramsInTotal,
          QuicDatagramsOutTotal,
          QuicDatagramsDroppedTotal,
          QuicInitialsDroppedTotal,
          QuicConnectionsActive,
          QuicConnectionsTotal,
          QuicConnectionDuration,
          QuicBytesInTotal,
          QuicBytesOutTotal,
          QuicConnectionsRejectedTotal,
          QuicRateLimitDecisionsTotal,
          QuicRateLimitTrackerSize,
          SSEConnections,
          MeshIngressStreamsTotal,
          MeshIngressProxyErrorsTotal,
          MeshIngressHandshakeFailuresTotal,
          QuicStreamsRefusedTotal,
          HeartbeatLatency,
          CertificateRenewalDuration,
          CertificateExpiryDays,
          DatabaseConnectionsActive,
          DatabaseConnectionsIdle,
          DatabaseConnectionsMax,
          DatabaseConnectionWaitCount,
          DatabaseConnectionWaitSeconds,
          DatabaseSQLiteReadOps,
          DatabaseSQLiteWriteOps,
          DatabaseSQLiteLockContention,
          RelayCommandQueueDepth,
          PeersTotal,
          PeersOnline,
          PeersOffline,
          AvailabilityPercent,
          QuicAcceptErrorsTotal,
          RelayAgentIdentifyTotal,
          RelayStreamForwardTotal,
          RelayRedirectCommandsTotal,
          RelayCertRenewalTotal,
          RelayHeartbeatFailuresTotal,
          RelayRateLimitViolationsTotal,
          RelaySendLoopTimeoutsTotal,
          AFXDPRecvErrorsTotal,
          AFXDPDroppedTotal,
          AFXDPTxErrorsTotal,
          AFXDPReady,
          IngressRequestsTotal,
          IngressRequestDuration,
          TCPRelayStarted,
          TCPRelayEnded,
          TCPRelayBytesIn,
          TCPRelayBytesOut,
          TCPRelayDialError,
          TCPRelayRejected,
          UDPRelayStarted,
          UDPRelayEnded,
          UDPRelayBytesIn,
          UDPRelayBytesOut,
          UDPRelayDialError};
}

// Records a decision already taken by a rate limiter; it neither makes nor changes one. The flag
// becomes one of two fixed words, so each component has at most two series here, and the blocked
// share follows from them: 90 allowed and 10 blocked is 10%. Call it once per decision, since
// every call adds one.
void Metrics::RecordRateLimitDecision(std::string_view component, bool allowed) {
  // The label names must match those given when the family was created in the constructor,
  // "component" and "decision"; renaming one means changing both places. The view is copied into a
  // string because a label has to own its text, so the caller's buffer need not outlive the call.
  QuicRateLimitDecisionsTotal
      ->With({{"component", std::string(component)}, {"decision", allowed ? "allowed" : "blocked"}})
      .Inc();
}

// Reports the present size, so a call replaces the previous value instead of adding to it: after
// 120 and then 80 the gauge reads 80. Two trackers reporting under the same component name would
// overwrite each other, so each needs its own name if both sizes are to be seen.
void Metrics::SetRateLimitTrackerSize(std::string_view component, int64_t size) {
  // A gauge holds a double, which represents integers exactly up to 2^53 (9007199254740992); a
  // larger size may be rounded. A negative size is not rejected here and is passed on as it is.
  QuicRateLimitTrackerSize->With({{"component", std::string(component)}})
      .Set(static_cast<double>(size));
}

// Makes a new set on every call, even for a registry that already holds one, so the result should
// be kept and shared rather than requested again: a second set's registrations would collide with
// the first's by name. The caller owns the set alone but shares the registry with it, and the
// registry stays alive at least as long as the set's Registry member holds it.
std::unique_ptr<Metrics> NewWithRegistry(std::string service,
                                         std::shared_ptr<MetricsRegistry> registry) {
  // Both arguments are moved, so the caller's shared pointer copy is handed on without another
  // reference count change. A null registry is passed through, as the constructor handles that
  // case. The result is never null, because a failed allocation throws.
  return std::make_unique<Metrics>(std::move(service), std::move(registry));
}

}  // namespace tavelo::metrics
