#include "agent/agent.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "access/acl_sync.h"
#include "access/flow_reporter.h"
#include "access/host_firewall.h"
#include "access/mesh_interface.h"
#include "base/environment.h"
#include "base/stop_wait.h"
#include "base/text.h"
#include "control/identity.h"
#include "control/router_lan_exit_source.h"
#include "core/agent_startup.h"
#include "core/api/local_api.h"
#include "core/build_info.h"
#include "core/config/mtu.h"
#include "core/install_notice.h"
#include "core/mesh_cert_files.h"
#include "dataplane/bridge/ingress_sync.h"
#include "dns/dns_upstreams.h"
#include "dns/magic_dns_server.h"
#include "metrics/host_readings.h"
#include "ssh/remote_ssh_heartbeat.h"
#include "update/repo_client.h"

namespace tavelo::agent {

Agent::Agent(std::vector<std::string> args) : args_(std::move(args)) {}

int Agent::Run() {
  LoadSettings();
  StartSignalStop();
  BootstrapHostProtection();
  BuildObservability();
  StartShutdownWatcher();
  LoadIdentity();
  if (!ConnectCoordinator()) return 1;
  StartRuntimes();
  WriteMeshCredentials();
  BuildHostRouter();
  PlanDatagramMTU();
  BuildDataplaneCore();
  StartStunProber();
  StartAclSync();
  StartHeartbeat();
  StartTunDevice();
  StartRemoteSSH();
  StartTunReadLoop();
  StartMagicDNS();
  StartAutoUpdate();
  StartAFXDP();
  StartIngressSync();
  StartQuic();
  StartPeerDiscovery();
  StartRelayManager();
  BuildLocalAPI();
  ServeLocalAPI();
  Close();
  return 0;
}

// Settings: load, validate, runtime mode, coordinator URL, agent rules; then the TUN name.
void Agent::LoadSettings() {
  auto loaded = core::LoadAgentSettings(args_, base::Environment::FromProcess(), log_);
  if (!loaded) log_.Fatal("config_error", {{"error", loaded.error()}});
  cfg_ = std::move(*loaded);
  core::ApplyTunNameDefault(cfg_, log_);
}

void Agent::StartSignalStop() { stop_ = std::make_unique<base::SignalStop>(); }

// In firewall mode "nftables" the base table and fail2ban. Where nftables cannot work here
// the agent carries on in mode "off".
void Agent::BootstrapHostProtection() {
  if (auto fw = access::BootstrapHostProtection(StopToken(), &log_, cfg_.FirewallMode); !fw) {
    if (!access::IsHostProtectionUnavailable(fw.error()))
      log_.Fatal("firewall_bootstrap_error", {{"error", fw.error()}});
    log_.Warn("firewall_bootstrap_degraded", {{"error", fw.error()}, {"mode", cfg_.FirewallMode}});
    cfg_.FirewallMode = "off";
  }
}

// The observability bundle, the shared metric set and the agent's own families on the same
// registry, with its build and host.
void Agent::BuildObservability() {
  auto obs_config = metrics::DefaultConfig("agent");
  obs_config.PostgresDSN = cfg_.DBURL;
  auto obs = metrics::Observability::New(obs_config, &log_);
  if (!obs) log_.Fatal("observability_error", {{"error", obs.error()}});
  obs_ = std::move(*obs);
  m_ = std::make_unique<metrics::Metrics>("agent", obs_->Registry);
  agent_metrics_.RegisterMetrics(obs_->Registry.get());
  if (auto host = metrics::ReadHostName())
    agent_metrics_.UpdateAgentInfo(core::build_info::Version, metrics::BuildOS(),
                                   metrics::BuildArch(), *host);
}

void Agent::StartShutdownWatcher() {
  shutdown_watcher_ = std::make_unique<core::ShutdownWatcher>(StopToken(), log_, [this] {
    CloseTunDevice();
    CloseAFXDP();
  });
}

void Agent::CloseTunDevice() {
  if (auto* dev = tun_slot_.load()) {
    (void)dev->Close();
    log_.Info("tun_closed", {{"tun_name", dev->Name()}});
  }
}

void Agent::CloseAFXDP() {
  if (auto* c = afxdp_slot_.load()) {
    (void)c->Close();
    log_.Info("af_xdp_consumer_closed", {{"interface", cfg_.Interface}});
  }
}

// The identity file or enrollment (may wait for device authorization), the end-to-end keys
// and the peer directory.
void Agent::LoadIdentity() {
  auto enrolled = control::LoadOrEnroll(StopToken(), control::EnrollmentSettingsFrom(cfg_), &log_);
  if (!enrolled) log_.Fatal("enroll_error", {{"error", enrolled.error()}});
  identity_ = std::move(*enrolled);

  auto e2e_keys = control::DecodeE2EKeys(identity_);
  if (!e2e_keys) log_.Fatal("e2e_key_error", {{"error", e2e_keys.error()}});
  e2e_registry_ = std::make_unique<routing::PeerRegistry>();
  e2e_mgr_ = std::make_unique<dataplane::E2EManager>(e2e_keys->private_key, e2e_keys->public_key,
                                                     e2e_registry_.get());
  local_id_ = identity_.id;
  local_mesh_ip_ = identity_.mesh_ip;
  local_mesh_ipv6_ = identity_.mesh_ipv6;
  local_e2e_public_key_ = identity_.e2e_public_key;
  log_.SetNodeID(local_id_);
}

// The coordinator client shared by every component. The identity's token replaces the
// configured ones for the whole process. Every heartbeat request carries the trust-health
// report of its own tick, with the SSH CA pin's rotation id read afresh.
bool Agent::ConnectCoordinator() {
  const std::string node_token = control::ChooseNodeToken(identity_, cfg_);
  auto client = control::Client::Create(cfg_.CoordinatorURL, node_token);
  if (!client) {
    log_.Error("coordinator_client_init_failed", {{"error", client.error()}});
    return false;
  }
  coord_client_ = std::move(*client);
  coord_client_->SetTrustHealthSource(
      [this] { return ssh::trustHealthWithSSHCAPin(trust_health_, ssh::agentSSHCAPubkeyFile); });
  return true;
}

// The install-completion notice (at most about 10 s), the SSH runtime, flow observations and
// the exposure runtime the heartbeat drives, whose strict table keeps every peer's endpoints
// reachable, and the DNS servers it forwards to: the explicit upstreams and the mesh DNS's
// synced forwarder targets.
void Agent::StartRuntimes() {
  core::ReportInstallComplete(StopToken(), log_, cfg_.CoordinatorURL, cfg_.SessionId, local_id_);
  remote_ssh_ = ssh::remoteSSHRuntime::newRemoteSSHRuntime(cfg_, &log_);
  flow_reporter_ = access::newMeshObservationReporter(StopToken(), coord_client_.get(), local_id_);
  access::exposureSurvivalSources exposure_sources;
  exposure_sources.peerEndpoints = [registry = e2e_registry_.get()] {
    return registry->AllEndpoints();
  };
  exposure_sources.dnsHosts = [upstreams = cfg_.MagicDNSUpstreams, view = &mesh_dns_view_] {
    return dns::dnsExposureForwarderHosts(upstreams, *view);
  };
  exposure_ = std::make_unique<access::exposureRuntime>(cfg_, &log_, std::move(exposure_sources));
}

// Mesh certificate files from the identity (the settings name them from here on), the SSH CA
// pin (with remote SSH on: bootstrapped once, from the identity or the coordinator), the
// "enrolled" line and the identity gauges.
void Agent::WriteMeshCredentials() {
  if (auto paths = core::EnsureMeshCertFiles(
          {identity_.mesh_ca_cert, identity_.mesh_cert, identity_.mesh_key}, cfg_.IdentityPath,
          log_)) {
    cfg_.MeshCACert = paths->ca.string();
    cfg_.MeshCert = paths->cert.string();
    cfg_.MeshKey = paths->key.string();
  }
  sshca_pin_ = std::make_unique<ssh::SSHCAPin>(std::string(ssh::agentSSHCAPubkeyFile), &log_);
  if (cfg_.RemoteSSHEnabled) {
    sshca_pin_->fetchAndPersistRemoteSSHCAPubkey(
        StopToken(), cfg_.CoordinatorURL,
        [this](std::stop_token s) { return coord_client_->FetchRemoteSSHCAPubkey(s); },
        identity_.sshca_pubkey, identity_.sshca_rotation_id);
  }
  log_.Info("enrolled", {{"node_id", local_id_},
                         {"peer_id", ""},
                         {"mesh_ip", local_mesh_ip_},
                         {"mesh_ipv6", local_mesh_ipv6_},
                         {"node_name", identity_.name}});
  agent_metrics_.UpdateMeshIP(local_mesh_ip_, local_mesh_ip_ + "/32",
                              access::defaultMeshInterface(cfg_, base::Environment::FromProcess()));
  agent_metrics_.UpdateMagicDNS(identity_.dns_name, local_mesh_ip_, "default");
}

// The host router over the TUN name and the mesh IPv4 address; it changes nothing until the
// heartbeat or the ACL sync asks, and Close undoes what it did.
void Agent::BuildHostRouter() {
  host_router_ = std::make_unique<routing::linuxRouter>(cfg_.TunName, local_mesh_ip_);
}

// MTU and codec; mesh IPv6 only where the TUN MTU carries it. Every later step sees the gated
// address.
void Agent::PlanDatagramMTU() {
  const core::DatagramMTUPlan plan = core::PlanDatagramMTU(cfg_, identity_.mesh_ipv6);
  tun_mtu_ = plan.tun_mtu;
  auto codec = dataplane::NewCodec(plan.codec_mtu);
  if (!codec) log_.Fatal("codec_error", {{"error", codec.error()}});
  codec_.emplace(std::move(*codec));
  log_.Info("datagram_ready", plan.datagram_ready);
  if (plan.mesh_ipv6_dropped) log_.Warn("mesh_ipv6_disabled_low_mtu", *plan.mesh_ipv6_dropped);
  local_mesh_ipv6_ = plan.mesh_ipv6;
}

// Statistics, the hub and the peer router (both asking the one liveness test), and the route
// decisions the packet paths take; the relays' duplicate window is a member.
void Agent::BuildDataplaneCore() {
  quic_loop_ = std::make_unique<dataplane::QuicLoop>();
  hub_ = std::make_unique<dataplane::quicHub>(m_.get(), &log_, conn_alive_);
  router_ =
      std::make_unique<routing::peerRouter>(e2e_registry_.get(), m_.get(), &log_, conn_alive_);
  route_decider_ = std::make_unique<routing::PacketRouteDecider>(
      host_router_.get(), local_id_, local_mesh_ip_, e2e_registry_.get(), &acl_store_,
      local_mesh_ipv6_);
}

// The STUN prober learns the public IPv4 address the heartbeat advertises; its task ends at
// once without servers, and on shutdown with the process's stop token.
void Agent::StartStunProber() {
  stun_ = std::make_unique<routing::stunProber>(routing::splitSTUNList(cfg_.AgentSTUNServers),
                                                std::chrono::seconds(5), &log_);
  stun_task_.Spawn(StopToken(),
                   [this](std::stop_token t) { stun_->Run(t, std::chrono::minutes(5)); });
}

void Agent::StartAclSync() {
  if (local_id_.empty()) return;
  access::aclSyncOptions acl_options;
  acl_options.onSynced = [this] { (void)route_decider_->RefreshHostAddresses(); };
  acl_sync_task_ = std::jthread([this, acl_options](std::stop_token) {
    access::aclSyncLoop(StopToken(), *coord_client_, &acl_store_, log_, host_router_.get(),
                        local_id_, mesh_activity_, acl_options);
  });
}

// The heartbeat, with a copy of the settings as step 9 left them: it gathers the host's
// figures from the collectors and hands each reply section to its component.
void Agent::StartHeartbeat() {
  if (local_id_.empty()) return;
  host_collectors_ = std::make_unique<control::hostCollectors>(cfg_, stun_.get());
  ssh_heartbeat_ = std::make_unique<ssh::remoteSSHHeartbeat>(remote_ssh_.get(), *sshca_pin_,
                                                             cfg_.CoordinatorURL);
  control::HeartbeatDeps hb;
  hb.cfg = cfg_;
  hb.client = coord_client_.get();
  hb.id = local_id_;
  hb.e2e_public_key = local_e2e_public_key_;
  hb.local_mesh_ipv6 = local_mesh_ipv6_;
  hb.logger = &log_;
  hb.metrics = m_.get();
  hb.trust_health = &trust_health_;
  hb.mesh_trust = &mesh_trust_;
  hb.host = host_collectors_.get();
  hb.router = host_router_.get();
  hb.exclusions.dns_server_hosts = [upstreams = cfg_.MagicDNSUpstreams] {
    return dns::dnsServerHostsForExclusion(upstreams);
  };
  hb.ssh = ssh_heartbeat_.get();
  hb.exposure = exposure_.get();
  hb.mesh_routes = router_.get();
  hb.peers = e2e_registry_.get();
  hb.cache_path = control::commandResultCachePath(
      cfg_, control::StateFolders{.env = base::Environment::FromProcess()});
  heartbeat_ = std::make_unique<control::heartbeatLoop>(std::move(hb));
  heartbeat_task_.Spawn(StopToken(), [this](std::stop_token t) { heartbeat_->Run(t); });
}

// The TUN device: opened, published in the clean-up slot, then configured with the mesh
// addresses (only with a mesh address).
void Agent::StartTunDevice() {
  auto opened = dataplane::tun::Open(cfg_.TunName, tun_mtu_);
  if (!opened) log_.Fatal("tun_error", {{"error", opened.error()}});
  tun_dev_ = std::move(*opened);
  tun_slot_.store(tun_dev_.get());
  if (local_mesh_ip_.empty()) return;
  auto configured =
      dataplane::configureTUN(cfg_.TunName, local_mesh_ip_, local_mesh_ipv6_, tun_mtu_);
  if (!configured && configured.error().is(dataplane::kTunRouteConflict)) {
    log_.Warn("tun_route_conflict", {{"error", configured.error()}, {"tun_name", cfg_.TunName}});
  } else if (!configured) {
    log_.Fatal("tun_config_error", {{"error", configured.error()}});
  }
  log_.Info(
      "tun_configured",
      {{"tun_name", cfg_.TunName}, {"mesh_ip", local_mesh_ip_}, {"mesh_ipv6", local_mesh_ipv6_}});
}

// The SSH server, once the TUN device is configured (only with a mesh address); the mesh
// reaches it through the bridge as "tavelo.remote-ssh:<node id>".
void Agent::StartRemoteSSH() {
  if (!remote_ssh_ || local_mesh_ip_.empty()) return;
  if (auto r = remote_ssh_->Start(StopToken(), local_mesh_ip_, local_mesh_ipv6_); !r)
    ssh::exitOnRemoteSSHStartFailure(r.error(), log_);
  remote_ssh_started_ = true;
  const auto id = base::TrimSpace(local_id_);
  if (id.empty()) return;
  const std::string target = fmt::format("127.0.0.1:{}", ssh::remoteSSHDefaultPort);
  if (bridge_.SetStaticService(fmt::format("tavelo.remote-ssh:{}", id), target)) {
    log_.Info("remote_ssh_bridge_registered", {{"target", target}});
  }
}

void Agent::StartTunReadLoop() {
  log_.Info("tun_opened", {{"tun_name", tun_dev_->Name()}, {"mtu", tun_dev_->MTU()}});
  stats_.SetTunReady(true);
  tun_handles_.emplace(dataplane::TunLoopHandles{.codec = *codec_,
                                                 .hub = *hub_,
                                                 .routes = *route_decider_,
                                                 .paths = *router_,
                                                 .acl = &acl_store_,
                                                 .flows = flow_reporter_.get(),
                                                 .stats = &stats_,
                                                 .log = &log_,
                                                 .e2e = e2e_mgr_.get(),
                                                 .log_limit = &drop_log_limit_});
  tun_task_ = std::jthread([this, token = StopToken()](std::stop_token) {
    if (auto r = dataplane::readTunLoop(token, *tun_dev_, *tun_handles_); !r) {
      log_.Fatal("tun_read_loop_stopped", {{"error", r.error()}, {"tun_name", tun_dev_->Name()}});
    }
  });
}

// Mesh DNS when `magic-dns-addr` is set: it binds the node's mesh address (waiting until the
// TUN device carries it) and answers until the agent stops.
void Agent::StartMagicDNS() {
  if (base::TrimSpace(cfg_.MagicDNSAddr).empty()) return;
  magic_dns_.Spawn(StopToken(), [this, dns_cfg = cfg_](std::stop_token st) {
    dns::magicDNSLoop(st, dns_cfg, coord_client_.get(), local_mesh_ip_, &log_,
                      {.exposure = &mesh_dns_view_});
  });
}

// The self-update acts only on the settings of a heartbeat reply, which the client keeps;
// until a heartbeat has delivered them every tick ends at once in idle. It reads the agent
// health check, which in turn asks it whether a package is being applied.
void Agent::StartAutoUpdate() {
  health_check_ = std::make_unique<core::AgentHealthCheck>(
      core::AgentHealthCheck::Probes{
          .afxdp_configured = [this] { return afxdp_slot_.load() != nullptr; },
          .afxdp_ready =
              [this] {
                auto* c = afxdp_slot_.load();
                return c && c->Ready();
              },
          .tun_open = [this] { return tun_slot_.load() != nullptr; },
          .tun_ready = [this] { return stats_.TunReady(); },
          .auto_update_applying = [this] { return auto_update_ && auto_update_->Applying(); }},
      [this] { healthz_streak_.Inc(); });
  default_health_check_ = std::make_unique<update::AgentHealthCheckProviderFunc>(
      [check = health_check_.get()] { return check->Check(); });
  auto_update_settings_ = std::make_unique<update::ClientConfigSource>(*coord_client_);
  const auto env = base::Environment::FromProcess();
  update::AutoUpdateLoop::Options opts;
  opts.enabled = cfg_.AutoUpdateEnabled;
  opts.node_id = local_id_;
  opts.version = core::build_info::Version;
  opts.update_dir = update::agentUpdateRoot(env.Get("TAVELO_AGENT_UPDATE_DIR"));
  opts.repo_base = update::repoBase(env.Get("TAVELO_AGENT_REPO_BASE"));
  auto_update_ = std::make_unique<update::AutoUpdateLoop>(
      opts, *auto_update_settings_,
      [&client = *coord_client_](std::stop_token st, const control::AutoUpdateResultReport& r) {
        return client.PostAutoUpdateResult(st, r);
      },
      healthz_streak_, default_health_check_.get(),
      [this] { return mesh_activity_.meshSwapGateOpen(); }, &log_);
  auto_update_task_ =
      std::jthread([this, token = StopToken()](std::stop_token) { auto_update_->Run(token); });
}

// With `iface`: the AF_XDP consumer on that interface's queue, whose received frames take
// the ingress path into the mesh. A consumer that cannot start stays in its slot and
// reports not ready.
void Agent::StartAFXDP() {
  if (cfg_.Interface.empty()) return;
  const dataplane::afxdp::Config xdp_cfg{.Interface = cfg_.Interface,
                                         .PeerMAC = cfg_.PeerMAC,
                                         .QueueID = cfg_.QueueID,
                                         .ZeroCopy = cfg_.ZeroCopy};
  if (auto v = dataplane::afxdp::ValidateConfig(xdp_cfg); !v)
    log_.Fatal("af_xdp_validation_error", {{"error", v.error()}});
  auto made = dataplane::afxdp::NewConsumer(xdp_cfg);
  if (!made) log_.Fatal("af_xdp_config_error", {{"error", made.error()}});
  afxdp_ = std::move(*made);
  afxdp_handles_.emplace(
      dataplane::afxdp::IngressHandles{.path = *tun_handles_, .metrics = m_.get()});
  afxdp_ingress_ =
      std::make_unique<dataplane::afxdp::afxdpIngressPath>(StopToken(), *afxdp_handles_);
  afxdp_->OnReceive([path = afxdp_ingress_.get()](const dataplane::afxdp::ReceivedFrame& f) {
    return (*path)(f);
  });
  afxdp_->OnError([this](const Error& err) {
    m_->AFXDPRecvErrorsTotal->Inc();
    log_.Error("af_xdp_receive_error", {{"error", err},
                                        {"peer_id", ""},
                                        {"interface", cfg_.Interface},
                                        {"queue_id", cfg_.QueueID}});
  });
  afxdp_slot_.store(afxdp_.get());
  if (auto r = afxdp_->Start(StopToken()); !r)
    log_.Error("af_xdp_start_error", {{"error", r.error()}});
}

// Mesh service publishing on the node's mesh addresses, and the ingress sync that feeds it
// and the bridge.
void Agent::StartIngressSync() {
  std::vector<std::string> ips;
  if (!local_mesh_ip_.empty()) ips.push_back(local_mesh_ip_);
  if (!local_mesh_ipv6_.empty()) ips.push_back(local_mesh_ipv6_);
  if (!ips.empty()) {
    publisher_ =
        access::meshServicePublishManager::newMeshServicePublisherForIPs(StopToken(), ips, &log_);
  }
  ingress_sync_task_ = std::jthread([this, token = StopToken()](std::stop_token) {
    dataplane::ingressSyncLoop(token, {.client = coord_client_.get(),
                                       .bridge = &bridge_,
                                       .publisher = publisher_.get(),
                                       .log = &log_,
                                       .gate = &mesh_activity_});
  });
}

// The QUIC listener and the static peer. Every connection runs the receive path, whose
// stream-accept task is the peer stream dispatch.
void Agent::StartQuic() {
  stream_handles_.emplace(dataplane::StreamDispatchHandles{.hub = *hub_,
                                                           .tasks = stream_tasks_,
                                                           .log = &log_,
                                                           .metrics = m_.get(),
                                                           .rebalance = &rebalance_,
                                                           .bridge = &bridge_,
                                                           .log_limit = &drop_log_limit_,
                                                           .limits = &stream_limits_});
  conn_handles_.emplace(dataplane::ConnTaskHandles{.hub = *hub_,
                                                   .codec = *codec_,
                                                   .routes = *route_decider_,
                                                   .paths = *router_,
                                                   .dedup = dedup_,
                                                   .tun = tun_dev_.get(),
                                                   .acl = &acl_store_,
                                                   .flows = flow_reporter_.get(),
                                                   .stats = &stats_,
                                                   .log = &log_,
                                                   .e2e = e2e_mgr_.get(),
                                                   .metrics = m_.get(),
                                                   .log_limit = &drop_log_limit_});
  conn_handles_->afxdp = afxdp_.get();
  conn_handles_->start_streams = [this](std::stop_token ctx, dataplane::QuicConnPtr c) {
    dataplane::startStreamDispatch(ctx, std::move(c), *stream_handles_);
  };
  quic_settings_.emplace(dataplane::QuicNodeSettingsFromConfig(cfg_));
  quic_handles_.emplace(dataplane::QuicNodeHandles{.hub = *hub_,
                                                   .mesh_activity = mesh_activity_,
                                                   .log = &log_,
                                                   .metrics = m_.get(),
                                                   .log_limit = &drop_log_limit_});
  if (!cfg_.QUICListenAddr.empty()) {
    auto started =
        dataplane::startQuicServer(StopToken(), *quic_loop_, *quic_settings_, cfg_.QUICListenAddr,
                                   *quic_handles_, dataplane::quicConnTask(*conn_handles_));
    if (!started) log_.Fatal("quic_listen_error", {{"error", started.error()}});
    quic_server_ = std::move(*started);
  }
  if (!cfg_.QUICPeerAddr.empty()) {
    auto dialled = dataplane::startQuicClient(StopToken(), *quic_loop_, *quic_settings_,
                                              cfg_.QUICPeerAddr, *quic_handles_, true,
                                              std::string(base::TrimSpace(cfg_.QUICPeerID)),
                                              dial_tasks_, dataplane::quicConnTask(*conn_handles_));
    if (!dialled) log_.Fatal("quic_dial_error", {{"error", dialled.error()}});
  }
}

// Peer discovery: the peer list into the registry every 30 s, and direct dials that run the
// same connection task as the static peer.
void Agent::StartPeerDiscovery() {
  if (local_id_.empty()) return;
  discovery_ = std::make_unique<routing::peerDiscovery>(
      cfg_.CoordinatorURL, local_id_, *e2e_registry_, log_,
      routing::agentDiscoveryCalls(*coord_client_, *hub_, router_.get(), *quic_loop_,
                                   *quic_settings_, *quic_handles_, dial_tasks_,
                                   dataplane::quicConnTask(*conn_handles_)));
  discovery_task_ = std::jthread([this, token = StopToken()](std::stop_token) {
    routing::peerDiscoveryLoop(token, *discovery_);
  });
}

// The relays of the `relays` setting and the coordinator's list, each connection running the
// receive path.
void Agent::StartRelayManager() {
  routing::RelayManagerOptions relay_options;
  relay_options.relays = cfg_.RelayAddrs;
  relay_options.coordinatorURL = cfg_.CoordinatorURL;
  relay_options.localID = local_id_;
  relay_options.hub = hub_.get();
  relay_options.router = router_.get();
  relay_options.client = coord_client_.get();
  relay_options.fetchRelays = [&client = *coord_client_](std::stop_token st) {
    return client.FetchRelayInfos(st);
  };
  relay_options.logger = &log_;
  relay_options.alive = conn_alive_;
  relay_options.rebalance = &rebalance_;
  relay_options.dial = routing::meshRelayDialer(*quic_loop_, quic_settings_->tls_files, cfg_.MTU);
  relay_options.connTask = [this](std::stop_token ctx, dataplane::QuicConnPtr c,
                                  std::shared_ptr<std::atomic<int64_t>> last_receive) {
    dataplane::handleQuicConn(ctx, *conn_handles_, std::move(c), false, false, last_receive.get());
  };
  relay_mgr_ = std::make_unique<routing::relayManager>(std::move(relay_options));
  relay_task_.Spawn(StopToken(), [this](std::stop_token st) { relay_mgr_->Run(st); });
}

// Health and the HTTP API: each healthy probe raises the streak the self-update reads. Then
// the data-plane statistics line every 30 s and the agent health gauges every 15 s.
void Agent::BuildLocalAPI() {
  std::vector<std::pair<std::string, base::HttpHandler>> device_routes = {
      {"/healthz/tun", core::DeviceReadyHandler([this] { return stats_.TunReady(); })}};
  if (afxdp_) {
    device_routes.push_back(
        {"/healthz/af_xdp", core::DeviceReadyHandler([c = afxdp_.get()] { return c->Ready(); })});
    afxdp_gauge_task_ = std::jthread([this, token = StopToken()](std::stop_token) {
      while (base::SleepFor(token, std::chrono::seconds(1)))
        m_->AFXDPReady->Set(afxdp_->Ready() ? 1 : 0);
    });
  }
  api_ = BuildLocalAPIHandler(
      cfg_, *m_, log_, health_check_->AsReadyCheck(),
      core::LocalMeshPeerStatusInputs{.local_id = local_id_,
                                      .local_mesh_ip = local_mesh_ip_,
                                      .local_mesh_ipv6 = local_mesh_ipv6_,
                                      .router = control::RouterLANExitSourceOf(host_router_.get())},
      std::move(device_routes));
  stats_task_ = std::jthread([this, token = StopToken()](std::stop_token) {
    dataplane::logDataplaneStats(token, &stats_, &log_);
  });
  health_gauges_task_ = std::jthread([this, token = StopToken()](std::stop_token) {
    agent_metrics_.RefreshAgentHealth(token, std::chrono::seconds(15));
  });
}

// Serving until SIGINT or SIGTERM.
void Agent::ServeLocalAPI() { tavelo::ServeLocalAPI(StopToken(), cfg_, std::move(api_), log_); }

// The end-of-run clean-ups, after a clean return from serving. The watcher's clean-up has
// finished (or runs now) before anything it closes goes with the agent.
void Agent::Close() {
  shutdown_watcher_->Cleanup();
  if (publisher_) (void)publisher_->Close();
  if (remote_ssh_started_) remote_ssh_->Close();
  (void)host_router_->Close();
  if (auto r = obs_->Shutdown(); !r) {
    log_.Error("observability_shutdown_error", {{"error", r.error()}});
  }
}

}  // namespace tavelo::agent
