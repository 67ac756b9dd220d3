// tavelo-agent: builds every long-lived component in start-up order and wires them together.
#include <string>
#include <vector>

#include "core/agent_startup.h"
#include "core/environment.h"
#include "core/logger.h"
#include "core/signal_stop.h"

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

  // Last: serving the local HTTP API.
  if (core::ChooseServing(cfg) == core::ServingMode::kNone)
    log.Fatal("tls_required", {{"error", "tls is required"}});
  // The HTTP server is not built yet: the agent stays up until it is told to stop.
  stop.Wait();
  return 0;
}
