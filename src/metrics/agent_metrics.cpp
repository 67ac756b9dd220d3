/*
 * Defines the agent's metrics, hands them to a registry, and fills the identity and process-health
 * ones. The constructor creates each metric, All lists them, and RegisterMetrics walks that list,
 * so a new metric needs an entry in both places before a registry can show it. The Update methods
 * write straight into the gauges and do not need the registry. RefreshAgentHealth is the loop that
 * repeats the health readings until it is told to stop.
 */
#include "metrics/agent_metrics.h"

#include "base/stop_wait.h"

namespace tavelo::metrics {

// Counters end in _total and histograms in _seconds; keep this when adding one, since dashboards
// and queries find metrics by name. Label lists are ordered: WithLabelValues receives bare values,
// so swapping two labels here without changing the matching Update method would file values under
// the wrong label. Histogram numbers are ascending upper bounds in seconds: a 45-second peer
// connection is above 30 and first fits under 60, while one of two days (172800) exceeds the last
// bound, 86400. No initializer reads another member, so their order carries no dependency.
AgentMetrics::AgentMetrics()
    : AgentInfo(NewGaugeVec("tavelo_agent_info", "Agent identity information (version, OS, arch)",
                            {"version", "os", "arch", "hostname"})),
      AgentISPInfo(
          NewGaugeVec("tavelo_agent_isp_info", "Agent ISP and geolocation information",
                      {"public_ip", "isp", "country", "city", "region", "latitude", "longitude"})),
      AgentMeshIP(NewGaugeVec("tavelo_agent_mesh_ip", "Agent mesh network IP address",
                              {"mesh_ip", "cidr", "interface"})),
      AgentMagicDNS(NewGaugeVec("tavelo_agent_magic_dns", "Agent MagicDNS configuration",
                                {"dns_name", "mesh_ip", "namespace"})),
      PeersDiscovered(
          NewGauge("tavelo_agent_peers_discovered", "Current number of discovered peers")),
      PeerConnectionsActive(NewGauge("tavelo_agent_peer_connections_active",
                                     "Current number of active peer connections")),
      PeerDiscoveryAttempts(NewCounterVec("tavelo_agent_peer_discovery_attempts_total",
                                          "Total peer discovery attempts", {"status", "method"})),
      PeerConnectionDuration(NewHistogramVec(
          "tavelo_agent_peer_connection_duration_seconds", "Duration of peer connections",
          {"peer_id", "connection_type"}, {1, 5, 30, 60, 300, 900, 3600, 14400, 86400})),
      PeerRoutingDecisions(NewCounterVec("tavelo_agent_peer_routing_decisions_total",
                                         "Total routing decisions (direct vs relay)",
                                         {"peer_id", "route_type"})),
      QUICConnectionsActive(NewGauge("tavelo_agent_quic_connections_active",
                                     "Current number of active QUIC connections")),
      QUICConnectionsTotal(
          NewCounter("tavelo_agent_quic_connections_total", "Total QUIC connections established")),
      QUICReconnectsTotal(NewCounterVec("tavelo_agent_quic_reconnects_total",
                                        "Total QUIC reconnection attempts", {"reason", "status"})),
      QUICDatagramsIn(
          NewCounter("tavelo_agent_quic_datagrams_in_total", "Total QUIC datagrams received")),
      QUICDatagramsOut(
          NewCounter("tavelo_agent_quic_datagrams_out_total", "Total QUIC datagrams sent")),
      QUICBytesIn(NewCounter("tavelo_agent_quic_bytes_in_total", "Total bytes received via QUIC")),
      QUICBytesOut(NewCounter("tavelo_agent_quic_bytes_out_total", "Total bytes sent via QUIC")),
      QUICConnectionDuration(NewHistogram("tavelo_agent_quic_connection_duration_seconds",
                                          "Duration of QUIC connections",
                                          {1, 5, 30, 60, 300, 900, 3600, 14400, 86400})),
      TUNBytesIn(
          NewCounter("tavelo_agent_tun_bytes_in_total", "Total bytes received via TUN device")),
      TUNBytesOut(
          NewCounter("tavelo_agent_tun_bytes_out_total", "Total bytes sent via TUN device")),
      TUNPacketsIn(
          NewCounter("tavelo_agent_tun_packets_in_total", "Total packets received via TUN device")),
      TUNPacketsOut(
          NewCounter("tavelo_agent_tun_packets_out_total", "Total packets sent via TUN device")),
      TUNErrors(NewCounterVec("tavelo_agent_tun_errors_total", "Total TUN device errors",
                              {"error_type", "direction"})),
      EncryptionSessions(NewGauge("tavelo_agent_encryption_sessions_active",
                                  "Current number of active encryption sessions")),
      EncryptionHandshakes(NewCounterVec("tavelo_agent_encryption_handshakes_total",
                                         "Total encryption handshake attempts",
                                         {"peer_id", "status"})),
      EncryptionErrors(
          NewCounter("tavelo_agent_encryption_errors_total", "Total encryption/decryption errors")),
      EncryptionPacketsIn(NewCounter("tavelo_agent_encryption_packets_in_total",
                                     "Total encrypted packets received")),
      EncryptionPacketsOut(NewCounter("tavelo_agent_encryption_packets_out_total",
                                      "Total packets encrypted for sending")),
      EnrollmentAttempts(NewCounterVec("tavelo_agent_enrollment_attempts_total",
                                       "Total enrollment attempts", {"status", "method"})),
      EnrollmentDuration(NewHistogram("tavelo_agent_enrollment_duration_seconds",
                                      "Duration of enrollment process",
                                      {0.1, 0.5, 1, 2.5, 5, 10, 30, 60})),
      CertRenewalsTotal(NewCounterVec("tavelo_agent_cert_renewals_total",
                                      "Total certificate renewal attempts", {"status", "reason"})),
      CertExpiryDays(NewGauge("tavelo_agent_cert_expiry_days", "Days until certificate expiry")),
      AuthFailures(NewCounterVec("tavelo_agent_auth_failures_total",
                                 "Total authentication failures", {"reason", "endpoint"})),
      ACLRuleHits(NewCounterVec("tavelo_agent_acl_rule_hits_total", "Total ACL rule hits",
                                {"rule_id", "action", "direction"})),
      ACLDenials(NewCounterVec("tavelo_agent_acl_denials_total",
                               "Total ACL denials with source/dest info",
                               {"source_ip", "dest_ip", "protocol", "port"})),
      ACLEvaluationDuration(NewHistogram("tavelo_agent_acl_evaluation_duration_seconds",
                                         "Duration of ACL rule evaluation",
                                         {0.0001, 0.0005, 0.001, 0.005, 0.01, 0.05, 0.1})),
      ACLActiveRules(
          NewGauge("tavelo_agent_acl_active_rules", "Current number of active ACL rules")),
      DNSQueriesTotal(NewCounter("tavelo_agent_dns_queries_total", "Total DNS queries processed")),
      DNSResolutionFailures(NewCounter("tavelo_agent_dns_resolution_failures_total",
                                       "Total DNS resolution failures")),
      DNSCacheHitRate(NewGauge("tavelo_agent_dns_cache_hit_rate", "DNS cache hit rate (0.0-1.0)")),
      DNSResolutionDuration(NewHistogram("tavelo_agent_dns_resolution_duration_seconds",
                                         "Duration of DNS resolution",
                                         {0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1})),
      AgentUptime(NewGauge("tavelo_agent_uptime_seconds", "Agent uptime in seconds")),
      AgentMemoryUsage(NewGauge("tavelo_agent_memory_usage_bytes", "Agent memory usage in bytes")),
      AgentTasks(NewGauge("tavelo_agent_tasks", "Current number of tasks")),
      AgentCPUUsage(NewGauge("tavelo_agent_cpu_usage_percent", "Agent CPU usage percentage")),
      AgentHeartbeatLatency(NewHistogram("tavelo_agent_heartbeat_latency_seconds",
                                         "Agent heartbeat round-trip latency",
                                         {0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10})),
      ResourceFilesOpen(
          NewGauge("tavelo_agent_files_open", "Current number of open file descriptors")),
      ResourceDiskUsage(NewGaugeVec("tavelo_agent_disk_usage_bytes", "Disk usage by path",
                                    {"path", "mount_point"})),
      SystemCPUInfo(NewGaugeVec("tavelo_system_cpu_info", "CPU hardware information",
                                {"model", "vendor", "cores", "threads", "mhz", "cache_size_kb"})),
      SystemMemoryInfo(NewGaugeVec("tavelo_system_memory_info", "Memory/RAM hardware information",
                                   {"total_gb", "type", "speed_mhz", "modules", "manufacturer"})),
      SystemOSInfo(
          NewGaugeVec("tavelo_system_os_info", "Operating system information",
                      {"name", "version", "kernel", "architecture", "platform", "hostname"})),
      SystemDiskInfo(NewGaugeVec("tavelo_system_disk_info", "Disk/storage hardware information",
                                 {"total_gb", "used_gb", "free_gb", "type", "filesystem"})),
      SystemNetworkInterface(NewGaugeVec("tavelo_system_network_interface",
                                         "Network interface information",
                                         {"name", "mac_address", "ip_addresses", "mtu"})),
      SystemGPUInfo(
          NewGaugeVec("tavelo_system_gpu_info", "GPU hardware information", {"index", "model"})),
      SystemBatteryInfo(NewGaugeVec("tavelo_system_battery_info",
                                    "Battery information (laptops/mobile)",
                                    {"percent", "charging"})) {}

// Kept by hand in the constructor's order. A metric left out still compiles and still accepts
// updates, but RegisterMetrics would not pass it to the registry. The vector is built anew on each
// call, which suits a start-up step better than a frequent one.
std::vector<AnyMetric> AgentMetrics::All() const {
  return {AgentInfo,
          AgentISPInfo,
          AgentMeshIP,
          AgentMagicDNS,
          PeersDiscovered,
          PeerConnectionsActive,
          PeerDiscoveryAttempts,
          PeerConnectionDuration,
          PeerRoutingDecisions,
          QUICConnectionsActive,
          QUICConnectionsTotal,
          QUICReconnectsTotal,
          QUICDatagramsIn,
          QUICDatagramsOut,
          QUICBytesIn,
          QUICBytesOut,
          QUICConnectionDuration,
          TUNBytesIn,
          TUNBytesOut,
          TUNPacketsIn,
          TUNPacketsOut,
          TUNErrors,
          EncryptionSessions,
          EncryptionHandshakes,
          EncryptionErrors,
          EncryptionPacketsIn,
          EncryptionPacketsOut,
          EnrollmentAttempts,
          EnrollmentDuration,
          CertRenewalsTotal,
          CertExpiryDays,
          AuthFailures,
          ACLRuleHits,
          ACLDenials,
          ACLEvaluationDuration,
          ACLActiveRules,
          DNSQueriesTotal,
          DNSResolutionFailures,
          DNSCacheHitRate,
          DNSResolutionDuration,
          AgentUptime,
          AgentMemoryUsage,
          AgentTasks,
          AgentCPUUsage,
          AgentHeartbeatLatency,
          ResourceFilesOpen,
          ResourceDiskUsage,
          SystemCPUInfo,
          SystemMemoryInfo,
          SystemOSInfo,
          SystemDiskInfo,
          SystemNetworkInterface,
          SystemGPUInfo,
          SystemBatteryInfo};
}

// A null registry means the metrics are used unregistered: the call does nothing, and the Update
// methods work as before.
void AgentMetrics::RegisterMetrics(MetricsRegistry* registry) const {
  if (registry == nullptr) return;
  for (const AnyMetric& m : All()) {
    // A refused registration goes to FatalMetricsError with the registry's message instead of
    // being returned, so callers get no result to check.
    if (auto ok = registry->Register(m); !ok) FatalMetricsError(ok.error().message());
  }
}

// An info metric: the facts are in the labels and the value is a constant 1, so a query can join
// them to other series by multiplying without changing the numbers. Calling again with the same
// four values sets the same series to 1 again.
void AgentMetrics::UpdateAgentInfo(std::string_view version, std::string_view os,
                                   std::string_view arch, std::string_view hostname) {
  // The values must follow the constructor's order: version, os, arch, hostname. All four are
  // strings, so the compiler cannot catch a swap.
  AgentInfo->WithLabelValues({version, os, arch, hostname}).Set(1);
}

void AgentMetrics::UpdateMeshIP(std::string_view mesh_ip, std::string_view cidr,
                                std::string_view iface) {
  // Matches the labels mesh_ip, cidr, interface; the address is a label because a gauge's value
  // can only be a number.
  AgentMeshIP->WithLabelValues({mesh_ip, cidr, iface}).Set(1);
}

void AgentMetrics::UpdateMagicDNS(std::string_view dns_name, std::string_view mesh_ip,
                                  std::string_view name_space) {
  // Here the mesh address is the second label, after dns_name, whereas in AgentMeshIP it is the
  // first.
  AgentMagicDNS->WithLabelValues({dns_name, mesh_ip, name_space}).Set(1);
}

// Uses the sampler that ProcessCpuSampler hands out and the declared default for the status file.
// The other overload takes both as arguments, so a caller can supply its own sampler and file.
void AgentMetrics::UpdateAgentHealth() { UpdateAgentHealth(ProcessCpuSampler()); }

// Takes the sampler by non-const reference because sampling may change its state. The four
// readings are independent: a missing task count or CPU figure does not hold back the others.
void AgentMetrics::UpdateAgentHealth(CpuUsageSampler& cpu,
                                     const std::filesystem::path& status_file) {
  AgentUptime->Set(getUptimeSeconds());
  // A double holds whole numbers exactly up to 2^53, about nine million gigabytes, so the cast
  // loses nothing at real heap sizes.
  AgentMemoryUsage->Set(static_cast<double>(HeapBytesInUse()));
  // When the count cannot be read, the gauge keeps its last value; setting 0 would look like a
  // process without tasks.
  if (auto tasks = CountProcessTasks(status_file)) AgentTasks->Set(static_cast<double>(*tasks));
  // Sample may have no figure to give, and then the previous percentage stays in place.
  if (auto busy = cpu.Sample()) AgentCPUUsage->Set(*busy);
}

// Blocks its caller until SleepFor returns false, so it needs a thread or task of its own. The
// period is the pause between rounds, not the distance between their starts: with 15 seconds and a
// round that takes 0.2, readings begin 15.2 seconds apart.
void AgentMetrics::RefreshAgentHealth(std::stop_token stop, std::chrono::nanoseconds period) {
  // The body runs before the first wait, so the gauges are filled at once instead of one period
  // later, and one round runs even if the stop was already requested.
  do {
    UpdateAgentHealth();
    // Comes after the readings in each round, so the memory gauge shows the heap as the agent's
    // work left it, before free memory is handed back.
    ReturnFreeHeap();
  } while (base::SleepFor(stop, period));
}

}  // namespace tavelo::metrics
