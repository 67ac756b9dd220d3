#include "control/heartbeat.h"

#include <mutex>
#include <unordered_set>

#include "base/stop_wait.h"
#include "metrics/shared_metrics.h"

namespace tavelo::control {

namespace {

using std::chrono::steady_clock;

double Seconds(std::chrono::nanoseconds d) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  return double(secs.count()) + double((d - secs).count()) / 1e9;
}

}  // namespace

void recordHeartbeatLatency(metrics::Metrics* m, std::string_view component, bool success,
                            std::chrono::nanoseconds duration) {
  if (m == nullptr) return;
  m->HeartbeatLatency->Observe(
      {{"component", std::string(component)}, {"status", success ? "success" : "error"}},
      Seconds(duration));
}

heartbeatLoop::heartbeatLoop(HeartbeatDeps deps, HeartbeatOptions options)
    : d_(std::move(deps)), opt_(std::move(options)), cache_(d_.cache_path, d_.logger, opt_.now) {}

bool heartbeatLoop::InventoryDue(Time now) const {
  const bool need_mesh_ipv6_proof = !d_.local_mesh_ipv6.empty() && !last_inventory_had_mesh_ipv6_;
  if (need_mesh_ipv6_proof) return true;
  return !last_inventory_at_ || now - *last_inventory_at_ >= kInventoryPeriod;
}

NodeStats heartbeatLoop::GatherStats() const {
  NodeStats stats = d_.host->Stats();
  core::AgentCapabilities caps = d_.host->Capabilities(d_.local_mesh_ipv6);
  augmentExitNodeDataplaneCapabilities(d_.router).AugmentCapabilities(caps);
  if (d_.ssh) d_.ssh->AugmentCapabilities(caps);
  stats.capabilities = std::move(caps);
  if (d_.exposure) stats.exposure = d_.exposure->ExposureStatus(last_selected_exit_node_id_);
  if (d_.mesh_routes) stats.mesh_routes = d_.mesh_routes->MeshRoutes();
  return stats;
}

void heartbeatLoop::StartTrustPass(std::stop_token stop) {
  if (!d_.mesh_trust || trust_running_.exchange(true)) return;
  trust_task_ = std::jthread([this, stop](std::stop_token own) {
    std::stop_source either;
    std::stop_callback by_task(stop, [&] { either.request_stop(); });
    std::stop_callback by_loop(own, [&] { either.request_stop(); });
    d_.mesh_trust->ensureMeshCATrust(d_.cfg, d_.logger, either.get_token());
    trust_running_ = false;
  });
}

bool heartbeatLoop::Beat(std::stop_token task_stop) {
  const core::Config& cfg = d_.cfg;
  // The whole beat ends by its deadline or with the task.
  std::stop_source beat;
  std::stop_callback by_task(task_stop, [&] { beat.request_stop(); });
  std::jthread deadline([&beat, limit = opt_.beat_deadline](std::stop_token done) {
    if (base::SleepFor(done, limit)) beat.request_stop();
  });
  const std::stop_token stop = beat.get_token();
  const MeshCertSettings files{cfg.MeshCACert, cfg.MeshCert, cfg.MeshKey};

  // 1-3. Endpoints, trust health, and the host's trust stores: a pass started beside the
  // beat when none runs, so that a hung update-ca-certificates or certutil never holds it.
  std::optional<std::vector<std::string>> endpoints;
  if (d_.host) endpoints = d_.host->Endpoints();
  // The SSH CA pin's rotation id is left to the client's trust-health source, which reads the
  // pin afresh for every request.
  if (d_.trust_health) {
    d_.trust_health->SetCurrentTrustHealthReport(
        CollectTrustHealthReport(cfg.MeshCACert, cfg.MeshCert, 0));
  }
  StartTrustPass(task_stop);

  // 4. Results to send: last reply's answers, then everything the cache still holds unsent
  // that is not among them, so each command is answered once per beat.
  std::vector<AgentCommandResult> results = pending_command_results_;
  {
    std::unordered_set<std::string_view> listed;
    for (const auto& r : pending_command_results_) listed.insert(r.id);
    for (auto& r : cache_.PendingResults()) {
      if (!listed.contains(r.id)) results.push_back(std::move(r));
    }
  }

  // 5. Statistics with capabilities, then the router's and the SSH server's capability
  // fields, the exposure status and the route statistics.
  std::optional<RawJson> stats;
  if (d_.host) stats = RawJson{ToJson(GatherStats())};

  // 6. Inventory when due.
  std::optional<RawJson> inventory;
  if (d_.host && InventoryDue(opt_.now())) {
    if (auto inv = d_.host->Inventory(d_.local_mesh_ipv6)) {
      last_inventory_at_ = opt_.now();
      last_inventory_had_mesh_ipv6_ = d_.local_mesh_ipv6.empty() || inv->lists_mesh_ipv6;
      inventory = std::move(inv->record);
    }
  }

  // 7. Renewal decision; the expiry gauge on every beat.
  const bool needs_renewal = CertNeedsRenewal(cfg.MeshCert, opt_.now());
  RecordCertExpiryDays(cfg.MeshCert, d_.metrics ? d_.metrics->CertificateExpiryDays.get() : nullptr,
                       "agent", opt_.now());
  const bool renewal_beat = needs_renewal || renewal_issuer_stale_;

  // 8-9. Send.
  HeartbeatArgs args{.kind = "",
                     .id = d_.id,
                     .endpoints = std::move(endpoints),
                     .e2e_public_key = d_.e2e_public_key,
                     .stats = std::move(stats),
                     .inventory = std::move(inventory),
                     .command_results = results};
  const auto started = steady_clock::now();
  // The call ends with the beat (its deadline or the task's cancellation) or the client's own
  // limit per request (15 s).
  Result<HeartbeatResponse> reply = fail("no coordinator client");
  if (d_.client != nullptr) {
    const std::stop_token& call = stop;
    reply = renewal_beat ? d_.client->HeartbeatWithRenewalAndKindAndCommandResults(call, args)
                         : d_.client->HeartbeatWithKindAndCommandResults(call, args);
  }
  recordHeartbeatLatency(d_.metrics, "agent", reply.has_value(), steady_clock::now() - started);
  metrics::HistogramVec* renewal_hist =
      d_.metrics ? d_.metrics->CertificateRenewalDuration.get() : nullptr;

  // 10. A failed beat applies nothing; its results stay pending for the next one.
  if (!reply) {
    if (d_.logger) {
      d_.logger->Error("heartbeat_error", {{"error", reply.error()}, {"node_id", d_.id}});
    }
    if (renewal_beat) {
      RecordCertRenewal(renewal_hist, "agent", kRenewalError, steady_clock::now() - started);
      renewal_issuer_stale_ = false;
    }
    return false;
  }

  // 11-12. Apply the reply in order.
  cache_.MarkSynced(results);
  last_selected_exit_node_id_ = reply->selected_exit_node_id;
  applyRouterConfig(stop, cfg, *reply, d_.logger, d_.router, d_.peers, d_.exclusions, d_.id);
  applyRouterLANExitConfig(stop, *reply, d_.logger, d_.router, d_.id);
  applyExposureConfig(stop, *reply, d_.logger, d_.exposure, d_.router, d_.peers, d_.id);
  if (d_.ssh) d_.ssh->ApplyRemoteSSH(reply->remote_ssh);
  pending_command_results_ = executeAgentCommands(stop, reply->commands, cache_, d_.logger,
                                                  opt_.now(), &refused_commands_);
  if (renewal_beat) {
    auto status = ApplyRenewalReply(*reply, files, d_.logger, d_.id);
    RecordCertRenewal(renewal_hist, "agent", status, steady_clock::now() - started);
    renewal_issuer_stale_ = false;  // 13.
  } else {
    SSHCARotationFn rotate_ssh_ca;
    if (d_.ssh) {
      rotate_ssh_ca = [ssh = d_.ssh](std::string_view key_line, int64_t rotation_id) {
        return ssh->RotateSSHCA(key_line, rotation_id);
      };
    }
    renewal_issuer_stale_ = ApplyNormalBeatTrust(*reply, files, d_.logger, d_.id, rotate_ssh_ca);
  }
  return true;
}

void heartbeatLoop::Run(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  auto next_tick = steady_clock::now() + opt_.period;
  for (;;) {
    Beat(stop);
    {
      std::unique_lock lock(mu);
      if (cv.wait_until(lock, stop, next_tick, [] { return false; }) || stop.stop_requested()) {
        return;
      }
    }
    // Ticks that fell during a long beat are dropped but for the one just taken.
    next_tick += opt_.period;
    const auto now = steady_clock::now();
    while (next_tick <= now) next_tick += opt_.period;
  }
}

}  // namespace tavelo::control
