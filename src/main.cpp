// tavelo-agent: builds every long-lived component in start-up order and wires them together.
#include <cstdlib>
#include <string>
#include <vector>

#include "core/agent_startup.h"
#include "core/build_info.h"
#include "core/environment.h"
#include "core/logger.h"
#include "core/signal_stop.h"
#include "metrics/agent_metrics.h"
#include "metrics/host_readings.h"
#include "metrics/observability.h"
#include "metrics/shared_metrics.h"

using namespace tavelo;

int main(int argc, char** argv) {
  // TLS libraries write session secrets to this file when it is named; never let them.
  ::unsetenv("SSLKEYLOGFILE");

  // 1. The one log of the process.
  core::Logger log("agent");

  // 2. Settings: load, validate, runtime mode, coordinator URL, agent rules.
  std::vector<std::string> args(argv + 1, argv + argc);
  auto loaded = core::LoadAgentSettings(args, core::Environment::FromProcess(), log);
  if (!loaded) log.Fatal("config_error", {{"error", loaded.error()}});
  core::Config cfg = std::move(*loaded);

  // 3. TUN name.
  core::ApplyTunNameDefault(cfg, log);

  // 4. Cancellation on the first SIGINT or SIGTERM; released last.
  core::SignalStop stop;

  // 5. Host protection: only firewall mode "nftables" does anything; its bootstrap (access
  //    control) is wired here once it exists.

  // 7. Observability: the registry (and, later, the optional metric store).
  auto obs_cfg = metrics::DefaultConfig("agent");
  obs_cfg.PostgresDSN = cfg.DBURL;
  auto obs_made = metrics::Observability::New(obs_cfg, &log);
  if (!obs_made) log.Fatal("observability_error", {{"error", obs_made.error()}});
  std::unique_ptr<metrics::Observability> obs = std::move(*obs_made);

  // 8. The shared metric set and the agent metric set on the bundle's registry.
  std::unique_ptr<metrics::Metrics> m = metrics::NewWithRegistry("agent", obs->Registry);
  auto agent_metrics = std::make_unique<metrics::AgentMetrics>();
  agent_metrics->RegisterMetrics(obs->Registry.get());
  if (auto host = metrics::ReadHostName())
    agent_metrics->UpdateAgentInfo(core::build_info::Version, metrics::BuildOS(),
                                   metrics::BuildArch(), *host);

  // Last: serving the local HTTP API.
  if (core::ChooseServing(cfg) == core::ServingMode::kNone)
    log.Fatal("tls_required", {{"error", "tls is required"}});
  // The HTTP server is not built yet: the agent stays up until it is told to stop.
  stop.Wait();
  (void)obs->Shutdown();
  return 0;
}
