// tavelo-agent: builds every long-lived component in start-up order and wires them together.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "access/mesh_interface.h"
#include "base/environment.h"
#include "base/logger.h"
#include "base/signal_stop.h"
#include "control/coordinator_client.h"
#include "control/enrollment.h"
#include "control/identity.h"
#include "control/trust_health.h"
#include "core/agent_startup.h"
#include "core/api/local_api.h"
#include "core/build_info.h"
#include "core/mesh_cert_files.h"
#include "dataplane/seal/e2e_manager.h"
#include "metrics/agent_metrics.h"
#include "metrics/host_readings.h"
#include "metrics/observability.h"
#include "metrics/shared_metrics.h"
#include "routing/peer_registry.h"
#include "ssh/remote_ssh_runtime.h"
#include "ssh/sshca_pin.h"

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
  auto e2e_private = control::ParseE2EPrivateKey(identity.e2e_private_key);
  if (!e2e_private) log.Fatal("e2e_key_error", {{"error", e2e_private.error()}});
  auto e2e_public = control::DecodeStdBase64(identity.e2e_public_key);
  if (!e2e_public) log.Fatal("e2e_key_error", {{"error", e2e_public.error()}});
  if (e2e_public->empty()) log.Fatal("e2e_key_error", {{"error", "missing e2e public key"}});
  auto e2e_registry = std::make_unique<routing::PeerRegistry>();
  auto e2e_mgr =
      std::make_unique<dataplane::E2EManager>(*e2e_private, *e2e_public, e2e_registry.get());
  const std::string local_id = identity.id;
  const std::string local_mesh_ip = identity.mesh_ip;
  std::string local_mesh_ipv6 = identity.mesh_ipv6;
  const std::string local_e2e_public_key = identity.e2e_public_key;
  log.SetNodeID(local_id);

  // 14. Node token: the identity's token replaces the configured ones for the whole process.
  std::string node_token;
  if (!identity.token.empty()) {
    node_token = identity.token;
    cfg.APIToken = identity.token;
    cfg.EnrollmentToken.clear();
  } else {
    node_token = !cfg.APIToken.empty() ? cfg.APIToken : cfg.EnrollmentToken;
  }

  // 15. The coordinator client shared by every component.
  auto client = control::Client::Create(cfg.CoordinatorURL, node_token);
  if (!client) {
    log.Error("coordinator_client_init_failed", {{"error", client.error()}});
    return 1;
  }
  std::unique_ptr<control::Client> coord_client = std::move(*client);
  // Every heartbeat request carries the trust-health report of its own tick, with the SSH CA
  // pin's rotation id read afresh.
  coord_client->SetTrustHealthSource([]() -> std::optional<control::RawJson> {
    auto current = control::CurrentTrustHealthReport();
    control::TrustHealthReport report = current ? *current : control::TrustHealthReport{};
    report.sshca_pin_rotation_id = ssh::readSSHCARotationID(std::string(ssh::agentSSHCAPubkeyFile));
    if (!current && report.sshca_pin_rotation_id == 0) return std::nullopt;
    return control::RawJson{report.ToJson()};
  });

  // 16. Install-completion notice, SSH and exposure runtimes, flow-observation reporter.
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
  // 18-30. Host router, MTU and codec, data plane and tasks come here as they are built.
  //     The heartbeat will apply its reply's SSH steps with ssh::applyRemoteSSHConfig and
  //     ssh::sshcaRotationCallback(sshca_pin, cfg.CoordinatorURL).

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

  // 31. Health and the HTTP API. No component that can be unready exists yet, so the
  //     readiness check always passes.
  base::HttpHandler api = BuildLocalAPIHandler(
      cfg, m, log, [](std::chrono::steady_clock::time_point) -> Result<> { return {}; });

  // 32. Serving until SIGINT or SIGTERM; a clean return runs the end-of-run clean-ups.
  ServeLocalAPI(stop.token(), cfg, std::move(api), log);
  if (remote_ssh_started) remote_ssh->Close();
  if (auto r = (*obs)->Shutdown(); !r) {
    log.Error("observability_shutdown_error", {{"error", r.error()}});
  }
  return 0;
}
