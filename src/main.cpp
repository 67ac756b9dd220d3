// tavelo-agent: builds every long-lived component in start-up order and wires them together.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "access/mesh_interface.h"
#include "base/base64.h"
#include "base/environment.h"
#include "base/logger.h"
#include "base/signal_stop.h"
#include "base/task_group.h"
#include "base/text.h"
#include "control/coordinator_client.h"
#include "control/enrollment.h"
#include "control/identity.h"
#include "control/trust_health.h"
#include "core/agent_startup.h"
#include "core/api/local_api.h"
#include "core/build_info.h"
#include "core/install_notice.h"
#include "core/mesh_cert_files.h"
#include "dataplane/quic_conn_alive.h"
#include "dataplane/quic_hub.h"
#include "dataplane/seal/e2e_manager.h"
#include "dataplane/wire/packet_buffer.h"
#include "dns/magic_dns_server.h"
#include "metrics/agent_metrics.h"
#include "metrics/host_readings.h"
#include "metrics/observability.h"
#include "metrics/shared_metrics.h"
#include "routing/peer_registry.h"
#include "routing/peer_router.h"
#include "ssh/remote_ssh_runtime.h"
#include "ssh/sshca_pin.h"
#include "update/auto_update.h"
#include "update/auto_update_config_source.h"
#include "core/mesh_activity.h"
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

  // 5. Host protection: only firewall mode "nftables" does anything; its bootstrap (access
  //    control) is wired here once it exists.
  // 6. Clean-up slots come here once the TUN device exists.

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
  // 9-11. ACL store, shutdown watcher and service bridge come here as they are built.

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

  // 16. Install-completion notice (at most about 10 s), SSH runtime; the exposure runtime and
  //     the flow-observation reporter come here as they are built.
  core::ReportInstallComplete(stop.token(), log, cfg.CoordinatorURL, cfg.SessionId, local_id);
  std::unique_ptr<ssh::remoteSSHRuntime> remote_ssh =
      ssh::remoteSSHRuntime::newRemoteSSHRuntime(cfg, &log);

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
  // 18-19. Host router, MTU and codec come here as they are built.
  //     The heartbeat will apply its reply's SSH steps with ssh::applyRemoteSSHConfig and
  //     ssh::sshcaRotationCallback(sshca_pin, cfg.CoordinatorURL).

  // 20. Data-plane core: the hub and the peer router attached to it, both asking the one
  //     liveness test. The statistics come with the TUN path.
  auto hub = std::make_unique<dataplane::quicHub>(&m, &log, conn_alive);
  auto router = std::make_unique<routing::peerRouter>(e2e_registry.get(), &m, &log, conn_alive);
  hub->SetRouter(router.get());
  // 21-23. The packet paths (with the packet pool), the QUIC server and dialler (with the
  //        mesh-activity gate) and the tasks come here as they are built.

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
      return 1;
    }
    remote_ssh_started = true;
  }

  //     Mesh DNS when `magic-dns-addr` is set: it binds the node's mesh address (waiting
  //     until the TUN device carries it) and answers until the agent stops.
  base::TaskGroup magic_dns;
  if (!base::TrimSpace(cfg.MagicDNSAddr).empty()) {
    magic_dns.Spawn(stop.token(), [&](std::stop_token st) {
      dns::magicDNSLoop(st, cfg, coord_client.get(), local_mesh_ip, &log);
    });
  }

  // 25. Self-update. It acts only on the settings of a heartbeat reply, which the client keeps;
  //     until a heartbeat has delivered them every tick ends at once in idle.
  update::HealthzStreak healthz_streak;
  // The agent health check; the self-update's "applying" reason is its only one so far.
  std::unique_ptr<update::AutoUpdateLoop> auto_update;
  auto agent_health_check = [&]() -> std::pair<bool, std::vector<std::string>> {
    std::vector<std::string> reasons;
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
  // 26-30 come here as they are built.

  // 31. Health and the HTTP API: each healthy probe raises the streak the self-update reads.
  base::HttpHandler api =
      BuildLocalAPIHandler(cfg, m, log, [&](std::chrono::steady_clock::time_point) -> Result<> {
        auto [ready, reasons] = agent_health_check();
        if (!ready) {
          std::string joined;
          for (const auto& r : reasons) joined += (joined.empty() ? "" : ",") + r;
          return fail("not_ready: " + joined);
        }
        healthz_streak.Inc();
        return {};
      });

  // 32. Serving until SIGINT or SIGTERM; a clean return runs the end-of-run clean-ups.
  ServeLocalAPI(stop.token(), cfg, std::move(api), log);
  if (remote_ssh_started) remote_ssh->Close();
  if (auto r = (*obs)->Shutdown(); !r) {
    log.Error("observability_shutdown_error", {{"error", r.error()}});
  }
  return 0;
}
