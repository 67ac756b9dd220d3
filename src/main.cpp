// tavelo-agent: builds every long-lived component in start-up order and wires them together.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "access/acl_store.h"
#include "access/acl_sync.h"
#include "access/exposure_runtime.h"
#include "access/flow_reporter.h"
#include "access/host_firewall.h"
#include "access/mesh_interface.h"
#include "base/base64.h"
#include "base/environment.h"
#include "base/logger.h"
#include "base/signal_stop.h"
#include "base/stop_wait.h"
#include "base/task_group.h"
#include "base/text.h"
#include "control/coordinator_client.h"
#include "control/enrollment.h"
#include "control/heartbeat.h"
#include "control/identity.h"
#include "control/mesh_trust.h"
#include "control/node_inventory.h"
#include "control/node_stats.h"
#include "control/router_lan_exit_source.h"
#include "control/trust_health.h"
#include "core/advertised_endpoints.h"
#include "core/agent_startup.h"
#include "core/api/local_api.h"
#include "core/build_info.h"
#include "core/capabilities.h"
#include "core/config/mtu.h"
#include "core/install_notice.h"
#include "core/mesh_activity.h"
#include "core/mesh_cert_files.h"
#include "core/shutdown_watcher.h"
#include "dataplane/conn_receive_path.h"
#include "dataplane/dataplane_stats.h"
#include "dataplane/quic/quic_loop.h"
#include "dataplane/quic/quic_server.h"
#include "dataplane/quic_conn_alive.h"
#include "dataplane/quic_hub.h"
#include "dataplane/seal/e2e_manager.h"
#include "dataplane/stream_dispatch.h"
#include "dataplane/tun_device.h"
#include "dataplane/tun_read_loop.h"
#include "dataplane/wire/codec.h"
#include "dataplane/wire/packet_buffer.h"
#include "dns/magic_dns_server.h"
#include "metrics/agent_metrics.h"
#include "metrics/host_readings.h"
#include "metrics/observability.h"
#include "metrics/shared_metrics.h"
#include "routing/inert_router.h"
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
#include "update/repo_client.h"

using namespace tavelo;

int main(int argc, char** argv) {
  // TLS libraries write session secrets to this file when it is named; never let them.
  ::unsetenv("SSLKEYLOGFILE");

  // 1. The one log of the process.
  base::Logger log("agent");

  // 2. Settings: load, validate, runtime mode, coordinator URL, agent rules.
  std::vector<std::string> args(argv + 1, argv + argc);
  auto loaded = core::LoadAgentSettings(args, base::Environment::FromProcess(), log);
  if (!loaded) log.Fatal("config_error", {{"error", loaded.error()}});
  core::Config cfg = std::move(*loaded);

  // 3. TUN name.
  core::ApplyTunNameDefault(cfg, log);

  // 4. Cancellation on the first SIGINT or SIGTERM; released last.
  base::SignalStop stop;

  // State the components share, owned here and handed to each as it is built: whether the
  // mesh has been quiet (fed by the QUIC server and dialler, read by the self-update), the
  // latest trust-health report (stored by the heartbeat, read by the coordinator client), the
  // one connection liveness test, and the packet buffers of the packet paths.
  core::MeshActivityGate mesh_activity;
  control::TrustHealthHolder trust_health;
  const dataplane::QuicConnAlive conn_alive = dataplane::defaultQuicConnAlive;
  dataplane::PacketPool packet_pool;

  // 5. Host protection: in firewall mode "nftables" the base table and fail2ban. Where
  //    nftables cannot work here the agent carries on in mode "off".
  if (auto fw = access::BootstrapHostProtection(stop.token(), &log, cfg.FirewallMode); !fw) {
    if (!access::IsHostProtectionUnavailable(fw.error()))
      log.Fatal("firewall_bootstrap_error", {{"error", fw.error()}});
    log.Warn("firewall_bootstrap_degraded", {{"error", fw.error()}, {"mode", cfg.FirewallMode}});
    cfg.FirewallMode = "off";
  }
  // 6. Clean-up slot: the TUN device, published once it is open; the shutdown watcher closes
  //    whatever it holds at that moment.
  std::unique_ptr<dataplane::tun::Device> tun_dev;
  std::atomic<dataplane::tun::Device*> tun_slot{nullptr};
  auto cleanup = [&] {
    if (auto* dev = tun_slot.load()) {
      (void)dev->Close();
      log.Info("tun_closed", {{"tun_name", dev->Name()}});
    }
  };

  // 7-8. Observability bundle and the shared metric set.
  auto obsConfig = metrics::DefaultConfig("agent");
  obsConfig.PostgresDSN = cfg.DBURL;
  auto obs = metrics::Observability::New(obsConfig, &log);
  if (!obs) log.Fatal("observability_error", {{"error", obs.error()}});
  metrics::Metrics m("agent", (*obs)->Registry);
  // The agent's own families on the same registry, with its build and host.
  metrics::AgentMetrics agent_metrics;
  agent_metrics.RegisterMetrics((*obs)->Registry.get());
  if (auto host = metrics::ReadHostName())
    agent_metrics.UpdateAgentInfo(core::build_info::Version, metrics::BuildOS(),
                                  metrics::BuildArch(), *host);
  // 9. ACL store: denies every packet until its first sync.
  access::aclStore acl_store;
  // 10. Shutdown watcher.
  core::ShutdownWatcher shutdown_watcher(stop.token(), log, cleanup);
  // 11. The service bridge comes here once it is built.

  // 12. Identity: load the identity file or enroll (may wait for device authorization).
  auto enrolled = control::LoadOrEnroll(stop.token(), control::EnrollmentSettingsFrom(cfg), &log);
  if (!enrolled) log.Fatal("enroll_error", {{"error", enrolled.error()}});
  const control::Enrollment identity = std::move(*enrolled);

  // 13. End-to-end keys and the peer directory.
  auto e2e_keys = control::DecodeE2EKeys(identity);
  if (!e2e_keys) log.Fatal("e2e_key_error", {{"error", e2e_keys.error()}});
  auto e2e_registry = std::make_unique<routing::PeerRegistry>();
  auto e2e_mgr = std::make_unique<dataplane::E2EManager>(e2e_keys->private_key,
                                                         e2e_keys->public_key, e2e_registry.get());
  const std::string local_id = identity.id;
  const std::string local_mesh_ip = identity.mesh_ip;
  std::string local_mesh_ipv6 = identity.mesh_ipv6;
  const std::string local_e2e_public_key = identity.e2e_public_key;
  log.SetNodeID(local_id);

  // 14. Node token: the identity's token replaces the configured ones for the whole process.
  const std::string node_token = control::ChooseNodeToken(identity, cfg);

  // 15. The coordinator client shared by every component.
  auto client = control::Client::Create(cfg.CoordinatorURL, node_token);
  if (!client) {
    log.Error("coordinator_client_init_failed", {{"error", client.error()}});
    return 1;
  }
  std::unique_ptr<control::Client> coord_client = std::move(*client);
  // Every heartbeat request carries the trust-health report of its own tick, with the SSH CA
  // pin's rotation id read afresh.
  coord_client->SetTrustHealthSource([&trust_health]() -> std::optional<control::RawJson> {
    auto current = trust_health.CurrentTrustHealthReport();
    control::TrustHealthReport report = current ? *current : control::TrustHealthReport{};
    report.sshca_pin_rotation_id = ssh::readSSHCARotationID(std::string(ssh::agentSSHCAPubkeyFile));
    if (!current && report.sshca_pin_rotation_id == 0) return std::nullopt;
    return control::RawJson{report.ToJson()};
  });

  // 16. Install-completion notice (at most about 10 s), SSH runtime, flow observations; the
  //     exposure runtime comes here once it is built.
  core::ReportInstallComplete(stop.token(), log, cfg.CoordinatorURL, cfg.SessionId, local_id);
  std::unique_ptr<ssh::remoteSSHRuntime> remote_ssh =
      ssh::remoteSSHRuntime::newRemoteSSHRuntime(cfg, &log);
  //     The flow reporter the packet paths get; none without a node id.
  std::unique_ptr<access::meshObservationReporter> flow_reporter =
      access::newMeshObservationReporter(stop.token(), coord_client.get(), local_id);
  //     The exposure runtime the heartbeat drives; its strict table keeps every peer's
  //     endpoints reachable.
  access::exposureSurvivalSources exposure_sources;
  exposure_sources.peerEndpoints = [registry = e2e_registry.get()] {
    std::vector<std::string> endpoints;
    for (const auto& ip : registry->AllMeshIPs()) {
      if (auto eps = registry->EndpointsForIP(ip))
        endpoints.insert(endpoints.end(), eps->begin(), eps->end());
    }
    return endpoints;
  };
  std::unique_ptr<access::exposureRuntime> exposure =
      std::make_unique<access::exposureRuntime>(cfg, &log, std::move(exposure_sources));

  // 17. Mesh certificate files from the identity; the settings name them from here on.
  if (auto paths = core::EnsureMeshCertFiles(
          {identity.mesh_ca_cert, identity.mesh_cert, identity.mesh_key}, cfg.IdentityPath, log)) {
    cfg.MeshCACert = paths->ca.string();
    cfg.MeshCert = paths->cert.string();
    cfg.MeshKey = paths->key.string();
  }
  //     The SSH CA pin (with remote SSH on): bootstrapped once, from the identity or the
  //     coordinator.
  const ssh::SSHCAPin sshca_pin(std::string(ssh::agentSSHCAPubkeyFile), &log);
  if (cfg.RemoteSSHEnabled) {
    sshca_pin.fetchAndPersistRemoteSSHCAPubkey(
        stop.token(), cfg.CoordinatorURL,
        [&](std::stop_token s) { return coord_client->FetchRemoteSSHCAPubkey(s); },
        identity.sshca_pubkey, identity.sshca_rotation_id);
  }
  log.Info("enrolled", {{"node_id", local_id},
                        {"peer_id", ""},
                        {"mesh_ip", local_mesh_ip},
                        {"mesh_ipv6", local_mesh_ipv6},
                        {"node_name", identity.name}});
  // The agent's identity gauges name the mesh address and the interface it lives on.
  agent_metrics.UpdateMeshIP(local_mesh_ip, local_mesh_ip + "/32",
                             access::defaultMeshInterface(cfg, base::Environment::FromProcess()));
  agent_metrics.UpdateMagicDNS(identity.dns_name, local_mesh_ip, "default");
  // 18. Host router: changes nothing on the host until the Linux router is built.
  routing::inertRouter host_router;

  // 19. MTU and codec; mesh IPv6 only where the TUN MTU carries it.
  const int tun_mtu = core::EffectiveTunMTU(cfg).value_or(1280);
  const int codec_mtu = core::EffectiveCodecMTU(cfg).value_or(1345);
  auto codec = dataplane::NewCodec(codec_mtu);
  if (!codec) log.Fatal("codec_error", {{"error", codec.error()}});
  {
    const bool quic = !cfg.QUICListenAddr.empty() || !cfg.QUICPeerAddr.empty();
    base::LogFields ready = {
        {"tun_mtu", tun_mtu}, {"codec_mtu", codec_mtu}, {"max_payload", codec_mtu - 2}};
    if (quic) {
      ready.push_back({"underlay_mtu", cfg.MTU});
      ready.push_back({"transport_overhead", 88});
      ready.push_back({"payload_overhead", 65});
    }
    log.Info("datagram_ready", ready);
    if (!local_mesh_ipv6.empty()) {
      const std::string trimmed(base::TrimSpace(local_mesh_ipv6));
      if (trimmed.empty() || tun_mtu < 1280) {
        log.Warn("mesh_ipv6_disabled_low_mtu", {{"mesh_ipv6", identity.mesh_ipv6},
                                                {"tun_mtu", tun_mtu},
                                                {"required_tun_mtu", 1280},
                                                {"configured_mtu", cfg.MTU},
                                                {"required_configured_mtu", quic ? 1433 : 1280}});
        local_mesh_ipv6.clear();
      } else {
        local_mesh_ipv6 = trimmed;
      }
    }
  }
  //     The heartbeat will apply its reply's SSH steps with ssh::applyRemoteSSHConfig and
  //     ssh::sshcaRotationCallback(sshca_pin, cfg.CoordinatorURL).

  // 20. Data-plane core: statistics, the hub and the peer router (both asking the one liveness
  //     test), the relays' duplicate window, and the route decisions the packet paths take.
  dataplane::dataplaneStats stats;
  dataplane::QuicLoop quic_loop;  // before the hub, so it outlives every connection
  auto hub = std::make_unique<dataplane::quicHub>(&m, &log, conn_alive);
  auto router = std::make_unique<routing::peerRouter>(e2e_registry.get(), &m, &log, conn_alive);
  auto dedup = std::make_unique<dataplane::dedupWindow>();
  routing::PacketRouteDecider route_decider(&host_router, local_id, local_mesh_ip,
                                            e2e_registry.get(), &acl_store);
  // 21. The STUN prober learns the public IPv4 address the heartbeat advertises; its task ends
  //     at once without servers, and on shutdown with the process's stop token.
  auto stun = std::make_unique<routing::stunProber>(routing::splitSTUNList(cfg.AgentSTUNServers),
                                                    std::chrono::seconds(5), &log);
  base::TaskGroup stun_task;
  stun_task.Spawn(stop.token(), [&](std::stop_token t) { stun->Run(t, std::chrono::minutes(5)); });

  // 22. ACL sync.
  std::jthread acl_sync_task;
  if (!local_id.empty()) {
    access::aclSyncOptions acl_options;
    acl_options.onSynced = [&] { (void)route_decider.RefreshHostAddresses(); };
    acl_sync_task = std::jthread([&, acl_options](std::stop_token) {
      access::aclSyncLoop(stop.token(), *coord_client, &acl_store, log, &host_router, local_id,
                          mesh_activity, acl_options);
    });
  }

  //     The heartbeat, with a copy of the settings as step 17 left them: it gathers the
  //     host's figures from the collectors and hands each reply section to its component.
  control::MeshTrust mesh_trust;
  std::unique_ptr<control::heartbeatLoop> heartbeat;
  base::TaskGroup heartbeat_task;
  if (!local_id.empty()) {
    control::HeartbeatDeps hb;
    hb.cfg = cfg;
    hb.client = coord_client.get();
    hb.id = local_id;
    hb.e2e_public_key = local_e2e_public_key;
    hb.local_mesh_ipv6 = local_mesh_ipv6;
    hb.logger = &log;
    hb.router = &host_router;
    hb.peers = {
        .ip_for_id = [reg = e2e_registry.get()](std::string_view id) { return reg->IPForID(id); },
        .all_mesh_ips = [reg = e2e_registry.get()] { return reg->AllMeshIPs(); },
        .endpoints_for_ip =
            [reg = e2e_registry.get()](std::string_view ip) { return reg->EndpointsForIP(ip); }};
    hb.metrics = &m;
    hb.trust_health = &trust_health;
    hb.mesh_trust = &mesh_trust;
    hb.sources.endpoints = [cfg, prober = stun.get()] {
      return core::resolveEndpoints(cfg, {.public_ip = [prober] { return prober->PublicIP(); }});
    };
    hb.sources.stats =
        [&, cfg](const control::BeatStatsInputs& in) -> std::optional<control::RawJson> {
      control::NodeStats stats = control::CollectNodeStats();
      core::AgentCapabilities caps =
          core::CollectCapabilities(cfg, std::vector<std::string>{in.local_mesh_ipv6});
      caps.exit_node_dataplane_ready = in.exit_node.ready;
      caps.exit_node_dataplane_state = in.exit_node.state;
      caps.exit_node_dataplane_reason = in.exit_node.reason;
      if (remote_ssh) {
        ssh::RemoteSSHCapabilities ssh_caps;
        remote_ssh->AugmentCapabilities(ssh_caps);
        caps.supports_remote_ssh = ssh_caps.supports_remote_ssh;
        caps.remote_ssh_enabled = ssh_caps.remote_ssh_enabled;
        caps.remote_ssh_port = ssh_caps.remote_ssh_port;
        caps.remote_ssh_host_key = ssh_caps.remote_ssh_host_key;
        caps.remote_ssh_gateway_key_fingerprints = ssh_caps.remote_ssh_gateway_key_fingerprints;
        caps.remote_ssh_gateway_key_updated_at = ssh_caps.remote_ssh_gateway_key_updated_at;
      }
      stats.capabilities = std::move(caps);
      stats.exposure = in.exposure;
      for (const auto& route : router->SnapshotTelemetry())
        stats.mesh_routes.push_back(control::RawJson{routing::MeshRouteStatsJSON(route)});
      return control::RawJson{control::ToJson(stats)};
    };
    hb.sources.exposure_status = [&](std::string_view selected) {
      return std::optional<control::RawJson>(
          control::RawJson{access::ToJson(exposure->Status(selected))});
    };
    hb.sources.inventory =
        [](std::string_view mesh_ipv6) -> std::optional<control::CollectedInventory> {
      auto inventory = control::CollectNodeInventory();
      if (!inventory) return std::nullopt;
      return control::CollectedInventory{
          control::RawJson{control::ToJson(*inventory)},
          control::NodeInventoryHasMeshIPv6Address(*inventory, mesh_ipv6)};
    };
    hb.hooks.exposure.apply = [&](std::stop_token st, const control::PeerExposureAgentConfig& cfg_,
                                  std::string_view selected) {
      return exposure->ApplyConfig(st, cfg_.mode, selected);
    };
    hb.hooks.exposure.mark_pending = [&](std::string_view mode, std::string_view selected,
                                         std::string_view reason) {
      exposure->MarkPending(mode, selected, reason);
    };
    hb.hooks.remote_ssh = [rt = remote_ssh.get()](const control::HeartbeatResponse& reply) {
      ssh::applyRemoteSSHConfig(rt, reply);
    };
    hb.hooks.rotate_ssh_ca = ssh::sshcaRotationCallback(sshca_pin, cfg.CoordinatorURL);
    hb.cache_path = control::commandResultCachePath(
        cfg, control::StateFolders{.env = base::Environment::FromProcess()});
    heartbeat = std::make_unique<control::heartbeatLoop>(std::move(hb));
    heartbeat_task.Spawn(stop.token(), [&](std::stop_token t) { heartbeat->Run(t); });
  }

  // 23. TUN device: opened, configured with the mesh addresses, then read by its loop.
  {
    auto opened = dataplane::tun::Open(cfg.TunName, tun_mtu);
    if (!opened) log.Fatal("tun_error", {{"error", opened.error()}});
    tun_dev = std::move(*opened);
    tun_slot.store(tun_dev.get());
  }
  if (!local_mesh_ip.empty()) {
    auto configured = dataplane::configureTUN(cfg.TunName, local_mesh_ip, local_mesh_ipv6, tun_mtu);
    if (!configured && configured.error().is(dataplane::kTunRouteConflict)) {
      log.Warn("tun_route_conflict", {{"error", configured.error()}, {"tun_name", cfg.TunName}});
    } else if (!configured) {
      log.Fatal("tun_config_error", {{"error", configured.error()}});
    }
    log.Info(
        "tun_configured",
        {{"tun_name", cfg.TunName}, {"mesh_ip", local_mesh_ip}, {"mesh_ipv6", local_mesh_ipv6}});
  }

  // 24. SSH server, once the TUN device is configured (only with a mesh address). The
  //     service-bridge registration of "tavelo.remote-ssh:<node id>" comes with the bridge.
  bool remote_ssh_started = false;
  if (remote_ssh && !local_mesh_ip.empty()) {
    if (auto r = remote_ssh->Start(stop.token(), local_mesh_ip, local_mesh_ipv6); !r) {
      log.Error("remote_ssh_start_failed",
                {{"error", r.error()},
                 {"bind", "127.0.0.1"},
                 {"port", ssh::remoteSSHDefaultPort},
                 {"hint",
                  "another process may already be listening on this port, or the agent lacks "
                  "the capability to bind loopback"}});
      std::fprintf(stderr,
                   "FATAL: remote ssh was enabled (--remote-ssh-enabled) but listener failed to "
                   "start on 127.0.0.1:%d: %s\n",
                   ssh::remoteSSHDefaultPort, r.error().message().c_str());
      // Like a fatal line: the tasks already running (ACL sync) end with the process.
      std::fflush(nullptr);
      ::_exit(1);
    }
    remote_ssh_started = true;
  }

  log.Info("tun_opened", {{"tun_name", tun_dev->Name()}, {"mtu", tun_dev->MTU()}});
  stats.SetTunReady(true);
  const dataplane::TunLoopHandles tun_handles{.codec = *codec,
                                              .hub = *hub,
                                              .routes = route_decider,
                                              .paths = *router,
                                              .acl = &acl_store,
                                              .flows = flow_reporter.get(),
                                              .stats = &stats,
                                              .log = &log,
                                              .e2e = e2e_mgr.get()};
  std::jthread tun_task([&, token = stop.token()](std::stop_token) {
    if (auto r = dataplane::readTunLoop(token, *tun_dev, tun_handles); !r) {
      log.Fatal("tun_read_loop_stopped", {{"error", r.error()}, {"tun_name", tun_dev->Name()}});
    }
  });

  // 25. Mesh DNS when `magic-dns-addr` is set: it binds the node's mesh address (waiting
  //     until the TUN device carries it) and answers until the agent stops.
  base::TaskGroup magic_dns;
  if (!base::TrimSpace(cfg.MagicDNSAddr).empty()) {
    magic_dns.Spawn(stop.token(), [&, dns_cfg = cfg](std::stop_token st) {
      dns::magicDNSLoop(st, dns_cfg, coord_client.get(), local_mesh_ip, &log);
    });
  }

  //     Self-update. It acts only on the settings of a heartbeat reply, which the client keeps;
  //     until a heartbeat has delivered them every tick ends at once in idle.
  update::HealthzStreak healthz_streak;
  // The agent health check; the self-update's "applying" reason is its only one so far.
  std::unique_ptr<update::AutoUpdateLoop> auto_update;
  auto agent_health_check = [&]() -> std::pair<bool, std::vector<std::string>> {
    std::vector<std::string> reasons;
    if (tun_slot.load() != nullptr && !stats.TunReady()) reasons.push_back("tun_not_ready");
    if (auto_update && auto_update->Applying()) reasons.push_back("auto_update_applying");
    return {reasons.empty(), reasons};
  };
  update::AgentHealthCheckProviderFunc default_health_check(agent_health_check);
  update::ClientConfigSource auto_update_settings(*coord_client);
  {
    const auto env = base::Environment::FromProcess();
    update::AutoUpdateLoop::Options opts;
    opts.enabled = cfg.AutoUpdateEnabled;
    opts.node_id = local_id;
    opts.version = core::build_info::Version;
    opts.update_dir = update::agentUpdateRoot(env.Get("TAVELO_AGENT_UPDATE_DIR"));
    opts.repo_base = update::repoBase(env.Get("TAVELO_AGENT_REPO_BASE"));
    auto_update = std::make_unique<update::AutoUpdateLoop>(
        opts, auto_update_settings,
        [&client = *coord_client](std::stop_token st, const control::AutoUpdateResultReport& r) {
          return client.PostAutoUpdateResult(st, r);
        },
        healthz_streak, &default_health_check,
        [&mesh_activity] { return mesh_activity.meshSwapGateOpen(); }, &log);
  }
  std::jthread auto_update_task(
      [&, token = stop.token()](std::stop_token) { auto_update->Run(token); });
  // 26. AF_XDP comes here once it is built.

  // 27-28. QUIC listener and static peer: every connection runs the receive path, whose
  //        stream-accept task is the peer stream dispatch.
  base::TaskGroup stream_tasks;
  // A relay's REDIRECT raises it; the relay manager (step 30) waits on it.
  dataplane::RebalanceSignal rebalance;
  const dataplane::StreamDispatchHandles stream_handles{
      .hub = *hub, .tasks = stream_tasks, .log = &log, .metrics = &m, .rebalance = &rebalance};
  dataplane::ConnTaskHandles conn_handles{.hub = *hub,
                                          .codec = *codec,
                                          .routes = route_decider,
                                          .paths = *router,
                                          .dedup = *dedup,
                                          .tun = tun_dev.get(),
                                          .acl = &acl_store,
                                          .flows = flow_reporter.get(),
                                          .stats = &stats,
                                          .log = &log,
                                          .e2e = e2e_mgr.get(),
                                          .metrics = &m};
  conn_handles.start_streams = [&stream_handles](std::stop_token ctx, dataplane::QuicConnPtr c) {
    dataplane::startStreamDispatch(ctx, std::move(c), stream_handles);
  };
  const dataplane::QuicNodeSettings quic_settings = dataplane::QuicNodeSettingsFromConfig(cfg);
  const dataplane::QuicNodeHandles quic_handles{
      .hub = *hub, .mesh_activity = mesh_activity, .log = &log, .metrics = &m};
  std::unique_ptr<dataplane::QuicServer> quic_server;
  if (!cfg.QUICListenAddr.empty()) {
    auto started =
        dataplane::startQuicServer(stop.token(), quic_loop, quic_settings, cfg.QUICListenAddr,
                                   quic_handles, dataplane::quicConnTask(conn_handles));
    if (!started) log.Fatal("quic_listen_error", {{"error", started.error()}});
    quic_server = std::move(*started);
  }
  base::TaskGroup dial_tasks;
  if (!cfg.QUICPeerAddr.empty()) {
    auto dialled =
        dataplane::startQuicClient(stop.token(), quic_loop, quic_settings, cfg.QUICPeerAddr,
                                   quic_handles, true, std::string(base::TrimSpace(cfg.QUICPeerID)),
                                   dial_tasks, dataplane::quicConnTask(conn_handles));
    if (!dialled) log.Fatal("quic_dial_error", {{"error", dialled.error()}});
  }
  // 29. Peer discovery: the peer list into the registry every 30 s, and direct dials that run
  //     the same connection task as the static peer.
  std::unique_ptr<routing::peerDiscovery> discovery;
  std::jthread discovery_task;
  if (!local_id.empty()) {
    discovery = std::make_unique<routing::peerDiscovery>(
        cfg.CoordinatorURL, local_id, *e2e_registry, log,
        routing::agentDiscoveryCalls(*coord_client, *hub, router.get(), quic_loop, quic_settings,
                                     quic_handles, dial_tasks,
                                     dataplane::quicConnTask(conn_handles)));
    discovery_task = std::jthread([&, token = stop.token()](std::stop_token) {
      routing::peerDiscoveryLoop(token, *discovery);
    });
  }
  // 30. Relay manager: the relays of the `relays` setting and the coordinator's list, each
  //     connection running the receive path. Its task ends (closing every relay) before the
  //     manager, the hub and the QUIC loop go.
  routing::RelayManagerOptions relay_options;
  relay_options.relays = cfg.RelayAddrs;
  relay_options.coordinatorURL = cfg.CoordinatorURL;
  relay_options.localID = local_id;
  relay_options.hub = hub.get();
  relay_options.router = router.get();
  relay_options.client = coord_client.get();
  relay_options.fetchRelays = [&client = *coord_client](std::stop_token st) {
    return client.FetchRelayInfos(st);
  };
  relay_options.logger = &log;
  relay_options.alive = conn_alive;
  relay_options.rebalance = &rebalance;
  relay_options.dial = routing::meshRelayDialer(quic_loop, quic_settings.tls_files, cfg.MTU);
  relay_options.connTask = [&conn_handles](std::stop_token ctx, dataplane::QuicConnPtr c,
                                           std::shared_ptr<std::atomic<int64_t>> last_receive) {
    dataplane::handleQuicConn(ctx, conn_handles, std::move(c), false, false, last_receive.get());
  };
  auto relay_mgr = std::make_unique<routing::relayManager>(std::move(relay_options));
  base::TaskGroup relay_task;
  relay_task.Spawn(stop.token(), [&](std::stop_token st) { relay_mgr->Run(st); });

  // 31. Health and the HTTP API: each healthy probe raises the streak the self-update reads.
  base::HttpHandler api = BuildLocalAPIHandler(
      cfg, m, log,
      [&](std::chrono::steady_clock::time_point) -> Result<> {
        auto [ready, reasons] = agent_health_check();
        if (!ready) {
          std::string joined;
          for (const auto& r : reasons) joined += (joined.empty() ? "" : ",") + r;
          return fail("not_ready: " + joined);
        }
        healthz_streak.Inc();
        return {};
      },
      core::LocalMeshPeerStatusInputs{.local_id = local_id,
                                      .local_mesh_ip = local_mesh_ip,
                                      .local_mesh_ipv6 = local_mesh_ipv6,
                                      .router = control::RouterLANExitSourceOf(&host_router)},
      {{"/healthz/tun", core::DeviceReadyHandler([&stats] { return stats.TunReady(); })}});

  //     The data-plane statistics line every 30 s and the agent health gauges every 15 s.
  std::jthread stats_task([&, token = stop.token()](std::stop_token) {
    dataplane::logDataplaneStats(token, &stats, &log);
  });
  std::jthread health_gauges_task([&, token = stop.token()](std::stop_token) {
    do {
      agent_metrics.UpdateAgentHealth();
    } while (base::SleepFor(token, std::chrono::seconds(15)));
  });

  // 32. Serving until SIGINT or SIGTERM; a clean return runs the end-of-run clean-ups.
  ServeLocalAPI(stop.token(), cfg, std::move(api), log);
  if (remote_ssh_started) remote_ssh->Close();
  if (auto r = (*obs)->Shutdown(); !r) {
    log.Error("observability_shutdown_error", {{"error", r.error()}});
  }
  return 0;
}
