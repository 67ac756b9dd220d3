// tavelo-agent: builds every long-lived component in start-up order and wires them together.
#include <string>
#include <vector>

#include "core/agent_startup.h"
#include "core/environment.h"
#include "core/logger.h"
#include "core/signal_stop.h"
#include "local_api.h"
#include "metrics/observability.h"
#include "metrics/shared_metrics.h"

using namespace tavelo;

int main(int argc, char** argv) {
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
  //    control) is wired here once it exists, followed by the identity, data-plane and task
  //    steps.

  // 7-8. Observability bundle and the shared metric set.
  auto obsConfig = metrics::DefaultConfig("agent");
  obsConfig.PostgresDSN = cfg.DBURL;
  auto obs = metrics::Observability::New(obsConfig, &log);
  if (!obs) log.Fatal("observability_error", {{"error", obs.error()}});
  metrics::Metrics m("agent", (*obs)->Registry);

  // 31. Health and the HTTP API. No component that can be unready exists yet, so the
  //     readiness check always passes.
  core::HttpHandler api = BuildLocalAPIHandler(
      cfg, m, log, [](std::chrono::steady_clock::time_point) -> Result<> { return {}; });

  // 32. Serving until SIGINT or SIGTERM; a clean return runs the end-of-run clean-ups.
  ServeLocalAPI(stop.token(), cfg, std::move(api), log);
  if (auto r = (*obs)->Shutdown(); !r) {
    log.Error("observability_shutdown_error", {{"error", r.error()}});
  }
  return 0;
}
