/*
 * Loads and checks the agent's settings, fills in a missing TUN name and picks how the local API
 * is served. LoadAgentSettings stops at the first failing step and hands back that step's error;
 * the other two functions work on a Config that is already loaded.
 */
#include "core/agent_startup.h"

#include "base/comma_list.h"
#include "core/config/config_validation.h"
#include "core/config/coordinator_url.h"
#include "core/config/mtu.h"

namespace tavelo::core {

Result<Config> LoadAgentSettings(std::span<const std::string> args, const base::Environment& env,
                                 base::StructuredLogger& log) {
  auto cfg = LoadConfig(args, env);
  if (!cfg) return cfg;
  if (auto r = Validate(*cfg, "agent"); !r) return std::unexpected(r.error());
  if (auto r = applyAgentRuntimeMode(*cfg, &log); !r) return std::unexpected(r.error());
  if (auto r = ValidateCoordinatorURL(cfg->CoordinatorURL, cfg->AllowInsecureHTTP); !r)
    return std::unexpected(r.error());
  if (auto r = validateAgentConfig(*cfg); !r) return std::unexpected(r.error());
  return cfg;
}

void ApplyTunNameDefault(Config& cfg, base::StructuredLogger& log) {
  // A second call finds the name set and returns, so the warning is logged at most once per
  // record.
  if (!cfg.TunName.empty()) return;
  cfg.TunName = kDefaultTunName;
  log.Warn("tun_name_defaulted", {{"tun_name", cfg.TunName}});
}

ServingMode ChooseServing(const Config& cfg) {
  if (!base::parseDomains(cfg.ACMEDomains).empty()) return ServingMode::kACME;
  // Half a pair does not count: a certificate without a key falls through to plain HTTP if
  // allowed, else to kNone.
  if (!cfg.TLSCert.empty() && !cfg.TLSKey.empty()) return ServingMode::kTLS;
  if (cfg.AllowInsecureHTTP) return ServingMode::kPlainHTTP;
  return ServingMode::kNone;
}

}  // namespace tavelo::core
