// The agent metric set: 54 metrics describing the agent itself (identity, mesh address,
// peers, QUIC and TUN traffic, encryption, enrollment, ACL, DNS, process health, host
// inventory). Start-up registers it after the shared set, sets the identity children, and
// the health task refreshes the four process gauges every 15 seconds.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string_view>
#include <vector>

#include "metrics/host_readings.h"
#include "metrics/metrics_registry.h"

namespace tavelo::metrics {

class AgentMetrics {
 public:
  // Creates the 54 metrics; a plain counter name that fails the name check stops the process.
  AgentMetrics();
  AgentMetrics(const AgentMetrics&) = delete;
  AgentMetrics& operator=(const AgentMetrics&) = delete;

  // Registers every handle in field order; the first conflict stops the process with the
  // registry's error text. Without a registry, does nothing.
  void RegisterMetrics(MetricsRegistry* registry) const;

  // Set the child for these label values to 1; a second call with other values adds a
  // second child.
  void UpdateAgentInfo(std::string_view version, std::string_view os, std::string_view arch,
                       std::string_view hostname);
  void UpdateMeshIP(std::string_view mesh_ip, std::string_view cidr, std::string_view iface);
  void UpdateMagicDNS(std::string_view dns_name, std::string_view mesh_ip,
                      std::string_view name_space);

  // Refreshes uptime, heap in use, task count and CPU busy share (against the process-wide
  // CPU sample). A failed CPU reading leaves the CPU gauge as it was.
  void UpdateAgentHealth();
  void UpdateAgentHealth(CpuUsageSampler& cpu,
                         const std::filesystem::path& status_file = "/proc/self/status");
  // The health task: UpdateAgentHealth at once, then every `period` until `stop`, each
  // time handing free heap back to the system when there is much of it (ReturnFreeHeap).
  void RefreshAgentHealth(std::stop_token stop, std::chrono::nanoseconds period);

  // Every handle, in field order.
  std::vector<AnyMetric> All() const;

  const std::shared_ptr<GaugeVec> AgentInfo;
  const std::shared_ptr<GaugeVec> AgentISPInfo;
  const std::shared_ptr<GaugeVec> AgentMeshIP;
  const std::shared_ptr<GaugeVec> AgentMagicDNS;
  const std::shared_ptr<Gauge> PeersDiscovered;
  const std::shared_ptr<Gauge> PeerConnectionsActive;
  const std::shared_ptr<CounterVec> PeerDiscoveryAttempts;
  const std::shared_ptr<HistogramVec> PeerConnectionDuration;
  const std::shared_ptr<CounterVec> PeerRoutingDecisions;
  const std::shared_ptr<Gauge> QUICConnectionsActive;
  const std::shared_ptr<Counter> QUICConnectionsTotal;
  const std::shared_ptr<CounterVec> QUICReconnectsTotal;
  const std::shared_ptr<Counter> QUICDatagramsIn;
  const std::shared_ptr<Counter> QUICDatagramsOut;
  const std::shared_ptr<Counter> QUICBytesIn;
  const std::shared_ptr<Counter> QUICBytesOut;
  const std::shared_ptr<Histogram> QUICConnectionDuration;
  const std::shared_ptr<Counter> TUNBytesIn;
  const std::shared_ptr<Counter> TUNBytesOut;
  const std::shared_ptr<Counter> TUNPacketsIn;
  const std::shared_ptr<Counter> TUNPacketsOut;
  const std::shared_ptr<CounterVec> TUNErrors;
  const std::shared_ptr<Gauge> EncryptionSessions;
  const std::shared_ptr<CounterVec> EncryptionHandshakes;
  const std::shared_ptr<Counter> EncryptionErrors;
  const std::shared_ptr<Counter> EncryptionPacketsIn;
  const std::shared_ptr<Counter> EncryptionPacketsOut;
  const std::shared_ptr<CounterVec> EnrollmentAttempts;
  const std::shared_ptr<Histogram> EnrollmentDuration;
  const std::shared_ptr<CounterVec> CertRenewalsTotal;
  const std::shared_ptr<Gauge> CertExpiryDays;
  const std::shared_ptr<CounterVec> AuthFailures;
  const std::shared_ptr<CounterVec> ACLRuleHits;
  const std::shared_ptr<CounterVec> ACLDenials;
  const std::shared_ptr<Histogram> ACLEvaluationDuration;
  const std::shared_ptr<Gauge> ACLActiveRules;
  const std::shared_ptr<Counter> DNSQueriesTotal;
  const std::shared_ptr<Counter> DNSResolutionFailures;
  const std::shared_ptr<Gauge> DNSCacheHitRate;
  const std::shared_ptr<Histogram> DNSResolutionDuration;
  const std::shared_ptr<Gauge> AgentUptime;
  const std::shared_ptr<Gauge> AgentMemoryUsage;
  const std::shared_ptr<Gauge> AgentTasks;
  const std::shared_ptr<Gauge> AgentCPUUsage;
  const std::shared_ptr<Histogram> AgentHeartbeatLatency;
  const std::shared_ptr<Gauge> ResourceFilesOpen;
  const std::shared_ptr<GaugeVec> ResourceDiskUsage;
  const std::shared_ptr<GaugeVec> SystemCPUInfo;
  const std::shared_ptr<GaugeVec> SystemMemoryInfo;
  const std::shared_ptr<GaugeVec> SystemOSInfo;
  const std::shared_ptr<GaugeVec> SystemDiskInfo;
  const std::shared_ptr<GaugeVec> SystemNetworkInterface;
  const std::shared_ptr<GaugeVec> SystemGPUInfo;
  const std::shared_ptr<GaugeVec> SystemBatteryInfo;
};

}  // namespace tavelo::metrics
