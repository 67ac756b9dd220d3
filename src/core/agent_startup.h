// The agent's start-up steps that the core owns: the settings record (load, form checks,
// runtime mode, coordinator URL, agent rules), the TUN name default, and the final choice
// of how the local HTTP API is served. Start-up (agent/) calls them in order and
// turns their failures into the fatal log lines.
#pragma once

#include <span>
#include <string>

#include "base/environment.h"
#include "base/logger.h"
#include "base/result.h"
#include "core/config/config.h"

namespace tavelo::core {

inline constexpr std::string_view kDefaultTunName = "tavelo0";

// Loads the settings for the service "agent" and applies, in order, validation, the
// runtime-mode rule, the coordinator URL check and the agent rules. The first failure is
// returned; start-up logs it as the fatal "config_error".
Result<Config> LoadAgentSettings(std::span<const std::string> args, const base::Environment& env,
                                 base::StructuredLogger& log);

// An empty TUN name becomes "tavelo0", with the warning "tun_name_defaulted".
void ApplyTunNameDefault(Config& cfg, base::StructuredLogger& log);

enum class ServingMode { kACME, kTLS, kPlainHTTP, kNone };
// ACME when domains are set, else TLS with a certificate pair, else plain HTTP when
// allowed, else none (start-up then ends with "tls_required").
ServingMode ChooseServing(const Config& cfg);

}  // namespace tavelo::core
