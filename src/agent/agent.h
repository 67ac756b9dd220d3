// The agent process: builds every long-lived component in start-up order, hands each the
// handles it needs, starts the long-running tasks and serves the local HTTP API until SIGINT
// or SIGTERM. Nothing here decides anything: each step only builds and connects; the rules
// live with the components.
//
// Start-up, one member function per step, in this order:
//    1. LoadSettings             the log, the settings record, the TUN name
//    2. StartSignalStop          cancellation on the first SIGINT or SIGTERM
//    3. BootstrapHostProtection  nftables base table and fail2ban, or mode "off"
//    4. BuildObservability       observability bundle, shared metric set, agent metrics
//    5. StartShutdownWatcher     closes the TUN device and the AF_XDP consumer on the stop
//    6. LoadIdentity             identity or enrollment, end-to-end keys, peer directory
//    7. ConnectCoordinator       the coordinator client and its trust-health source
//    8. StartRuntimes            install notice, SSH runtime, flow observations, exposure
//    9. WriteMeshCredentials     mesh certificate files, SSH CA pin, the "enrolled" line
//   10. PlanDatagramMTU          TUN and codec MTUs, the codec, the mesh IPv6 gate
//   11. BuildDataplaneCore       statistics, QUIC loop, hub, peer router, route decisions
//   12. StartStunProber
//   13. StartAclSync
//   14. StartHeartbeat
//   15. StartTunDevice           opened and configured with the mesh addresses
//   16. StartRemoteSSH           once the TUN device is configured; a failure ends the process;
//                                registers "tavelo.remote-ssh:<node id>" on the service bridge
//   17. StartTunReadLoop
//   18. StartMagicDNS
//   19. StartAutoUpdate          with the agent health check it reads
//   19a. StartAFXDP              with `iface`: the AF_XDP consumer and its ingress path
//   19b. StartIngressSync        mesh service publisher, ingress sync into bridge and publisher
//   20. StartQuic                QUIC listener and static peer
//   21. StartPeerDiscovery
//   22. StartRelayManager
//   23. BuildLocalAPI            routes and health, statistics and health-gauge tasks
//   24. ServeLocalAPI            until the stop; then Close runs the end-of-run clean-ups
//
// Members are declared in the order the steps build them, so they go in reverse: every task
// joins before what it uses, the QUIC loop outlives every connection, and the signal handling
// is released after everything that waits on it. A fatal step ends the process at once
// without any of this.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "access/acl_store.h"
#include "access/exposure_runtime.h"
#include "access/flow_reporter.h"
#include "access/mesh_dns_view.h"
#include "access/mesh_service_publisher.h"
#include "base/http/http_handler.h"
#include "base/log_limiter.h"
#include "base/logger.h"
#include "base/signal_stop.h"
#include "base/task_group.h"
#include "control/coordinator_client.h"
#include "control/enrollment.h"
#include "control/heartbeat.h"
#include "control/host_collectors.h"
#include "control/mesh_trust.h"
#include "control/trust_health.h"
#include "core/agent_health_check.h"
#include "core/config/config.h"
#include "core/mesh_activity.h"
#include "core/shutdown_watcher.h"
#include "dataplane/afxdp/afxdp_ingress_path.h"
#include "dataplane/afxdp/consumer.h"
#include "dataplane/bridge/service_bridge.h"
#include "dataplane/conn/quic_conn_alive.h"
#include "dataplane/conn/quic_hub.h"
#include "dataplane/conn/quic_server.h"
#include "dataplane/conn/stream_dispatch.h"
#include "dataplane/conn_receive_path.h"
#include "dataplane/dataplane_stats.h"
#include "dataplane/dedup_window.h"
#include "dataplane/quic/quic_loop.h"
#include "dataplane/seal/e2e_manager.h"
#include "dataplane/tun/tun_device.h"
#include "dataplane/tun_read_loop.h"
#include "dataplane/wire/codec.h"
#include "metrics/agent_metrics.h"
#include "metrics/observability.h"
#include "metrics/shared_metrics.h"
#include "routing/linux_router.h"
#include "routing/peer_discovery.h"
#include "routing/peer_registry.h"
#include "routing/peer_router.h"
#include "routing/relay_manager.h"
#include "routing/route_decisions.h"
#include "routing/stun_prober.h"
#include "ssh/remote_ssh_heartbeat.h"
#include "ssh/remote_ssh_runtime.h"
#include "ssh/sshca_pin.h"
#include "update/auto_update.h"
#include "update/auto_update_config_source.h"

namespace tavelo::agent {

class Agent {
 public:
  // `args`: the command line after the program name.
  explicit Agent(std::vector<std::string> args);
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Runs start-up and serves until the stop; the process's exit status (a fatal step never
  // returns).
  int Run();

 private:
  void LoadSettings();
  void StartSignalStop();
  void BootstrapHostProtection();
  void BuildObservability();
  void StartShutdownWatcher();
  void LoadIdentity();
  bool ConnectCoordinator();  // false: the client cannot be built, and the process ends
  void StartRuntimes();
  void WriteMeshCredentials();
  void BuildHostRouter();
  void PlanDatagramMTU();
  void BuildDataplaneCore();
  void StartStunProber();
  void StartAclSync();
  void StartHeartbeat();
  void StartTunDevice();
  void StartRemoteSSH();
  void StartTunReadLoop();
  void StartMagicDNS();
  void StartAutoUpdate();
  void StartAFXDP();
  void StartIngressSync();
  void StartQuic();
  void StartPeerDiscovery();
  void StartRelayManager();
  void BuildLocalAPI();
  void ServeLocalAPI();
  void Close();

  // The shutdown watcher's clean-up: closes whatever the TUN and AF_XDP slots hold at that
  // moment.
  void CloseTunDevice();
  void CloseAFXDP();
  std::stop_token StopToken() const { return stop_->token(); }

  const std::vector<std::string> args_;

  // 1-2. The one log of the process, the settings record, the cancellation.
  base::Logger log_{"agent"};
  core::Config cfg_;
  std::unique_ptr<base::SignalStop> stop_;

  // State the components share, handed to each as it is built: whether the mesh has been
  // quiet (fed by the QUIC server and dialler, read by the self-update), the latest
  // trust-health report (stored by the heartbeat, read by the coordinator client) and the one
  // connection liveness test.
  core::MeshActivityGate mesh_activity_;
  control::TrustHealthHolder trust_health_;
  const dataplane::QuicConnAlive conn_alive_ = dataplane::defaultQuicConnAlive;

  // The clean-up slot: the TUN device, published once it is open.
  std::unique_ptr<dataplane::tun::Device> tun_dev_;
  std::atomic<dataplane::tun::Device*> tun_slot_{nullptr};

  // 4-5. Observability, metrics, the ACL store (denies every packet until its first sync),
  //      the shutdown watcher.
  std::unique_ptr<metrics::Observability> obs_;
  std::unique_ptr<metrics::Metrics> m_;
  metrics::AgentMetrics agent_metrics_;
  access::aclStore acl_store_;
  std::unique_ptr<core::ShutdownWatcher> shutdown_watcher_;
  dataplane::serviceBridge bridge_;  // the services peers reach through bridge streams

  // 6-7. Identity, the peer directory and end-to-end envelope, the coordinator client.
  control::Enrollment identity_;
  std::unique_ptr<routing::PeerRegistry> e2e_registry_;
  std::unique_ptr<dataplane::E2EManager> e2e_mgr_;
  std::string local_id_;
  std::string local_mesh_ip_;
  std::string local_mesh_ipv6_;  // the identity's until step 10 gates it
  std::string local_e2e_public_key_;
  std::unique_ptr<control::Client> coord_client_;

  // 8-9. Runtimes, the SSH CA pin, the host router.
  std::unique_ptr<ssh::remoteSSHRuntime> remote_ssh_;  // none when remote SSH is off
  // The flow observations the packet paths queue; none without a node id.
  std::unique_ptr<access::meshObservationReporter> flow_reporter_;
  // The mesh DNS task publishes its state here, for the exposure table's DNS survival hosts.
  access::meshDNSView mesh_dns_view_;
  std::unique_ptr<access::exposureRuntime> exposure_;
  std::unique_ptr<ssh::SSHCAPin> sshca_pin_;
  std::unique_ptr<routing::linuxRouter> host_router_;

  // 10-11. MTU and codec; the data-plane core.
  int tun_mtu_ = 0;
  std::optional<dataplane::Codec> codec_;
  dataplane::dataplaneStats stats_;
  // One line per drop reason and peer a second, for every packet path and stream dispatch.
  base::logLimiter drop_log_limit_;
  std::unique_ptr<dataplane::QuicLoop> quic_loop_;  // before the hub: outlives every connection
  std::unique_ptr<dataplane::quicHub> hub_;
  std::unique_ptr<routing::peerRouter> router_;
  dataplane::dedupWindow dedup_;  // the datagrams lately received over relays
  std::unique_ptr<routing::PacketRouteDecider> route_decider_;

  // 12-14. STUN, ACL sync, heartbeat.
  std::unique_ptr<routing::stunProber> stun_;
  base::TaskGroup stun_task_;
  std::jthread acl_sync_task_;
  control::MeshTrust mesh_trust_;
  std::unique_ptr<control::hostCollectors> host_collectors_;
  std::unique_ptr<ssh::remoteSSHHeartbeat> ssh_heartbeat_;
  std::unique_ptr<control::heartbeatLoop> heartbeat_;
  base::TaskGroup heartbeat_task_;

  // 15-17. The TUN device's read loop and the SSH server.
  bool remote_ssh_started_ = false;
  std::optional<dataplane::TunLoopHandles> tun_handles_;
  std::jthread tun_task_;

  // 18-19. Mesh DNS; the self-update with the health check it reads.
  base::TaskGroup magic_dns_;
  update::HealthzStreak healthz_streak_;
  std::unique_ptr<update::AutoUpdateLoop> auto_update_;
  std::unique_ptr<core::AgentHealthCheck> health_check_;
  std::unique_ptr<update::AgentHealthCheckProviderFunc> default_health_check_;
  std::unique_ptr<update::ClientConfigSource> auto_update_settings_;
  std::jthread auto_update_task_;
  // 19a. AF_XDP: the ingress path outlives the consumer whose task runs it; the consumer
  //      outlives every connection task, which hands it packets. The slot publishes it to the
  //      clean-up, the health check and the gauge.
  std::optional<dataplane::afxdp::IngressHandles> afxdp_handles_;
  std::unique_ptr<dataplane::afxdp::afxdpIngressPath> afxdp_ingress_;
  std::unique_ptr<dataplane::afxdp::Consumer> afxdp_;
  std::atomic<dataplane::afxdp::Consumer*> afxdp_slot_{nullptr};
  // Mesh service publishing (none without a usable mesh address) and the ingress sync that
  // feeds it and the bridge; the task is joined before the publisher goes.
  std::unique_ptr<access::meshServicePublishManager> publisher_;
  std::jthread ingress_sync_task_;

  // 20-22. QUIC listener and static peer, peer discovery, relay manager: every connection
  //        runs the receive path, whose stream-accept task is the peer stream dispatch.
  dataplane::StreamLimits stream_limits_;  // live streams per process and peer; outlives tasks
  base::TaskGroup stream_tasks_;
  dataplane::RebalanceSignal rebalance_;  // a relay's REDIRECT raises it; the manager waits
  std::optional<dataplane::StreamDispatchHandles> stream_handles_;
  std::optional<dataplane::ConnTaskHandles> conn_handles_;
  std::optional<dataplane::QuicNodeSettings> quic_settings_;
  std::optional<dataplane::QuicNodeHandles> quic_handles_;
  std::unique_ptr<dataplane::QuicServer> quic_server_;
  base::TaskGroup dial_tasks_;
  std::unique_ptr<routing::peerDiscovery> discovery_;
  std::jthread discovery_task_;
  std::unique_ptr<routing::relayManager> relay_mgr_;
  base::TaskGroup relay_task_;  // ends (closing every relay) before the manager and the hub

  // 23. The local HTTP API and its tasks.
  base::HttpHandler api_;
  std::jthread stats_task_;
  std::jthread health_gauges_task_;
  std::jthread afxdp_gauge_task_;
};

}  // namespace tavelo::agent
