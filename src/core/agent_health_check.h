// The agent's health check: the verdict and reasons behind "/healthz" and "/readyz" and behind
// the self-update's health provider, evaluated afresh on every call from probes of the
// components that know (the AF_XDP consumer, the TUN device and its ready flag, the
// self-update). Start-up builds
// the one check with a probe per component; the readiness function it hands the HTTP API
// reports each healthy probe, which start-up counts in the healthy streak.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "core/api/http_api.h"

namespace tavelo::core {

inline constexpr std::string_view kAFXDPNotReady = "af_xdp_not_ready";
inline constexpr std::string_view kTunNotReady = "tun_not_ready";
inline constexpr std::string_view kAutoUpdateApplying = "auto_update_applying";

class AgentHealthCheck {
 public:
  // An empty probe reports nothing.
  struct Probes {
    std::function<bool()> afxdp_configured;      // an AF_XDP consumer exists
    std::function<bool()> afxdp_ready;           // it is ready
    std::function<bool()> tun_open;              // the TUN device is open
    std::function<bool()> tun_ready;             // its ready flag is set
    std::function<bool()> auto_update_applying;  // a package is being applied
  };

  // `on_healthy` runs once per healthy readiness probe (not per Check).
  AgentHealthCheck(Probes probes, std::function<void()> on_healthy);

  // Ready exactly when no reason applies; the reasons in the order AF_XDP, TUN, self-update.
  std::pair<bool, std::vector<std::string>> Check() const;

  // The readiness function of "/healthz" and "/readyz": healthy, or "not_ready: " with the
  // reasons joined by ",". The request's deadline is not consulted.
  Result<> Ready(std::chrono::steady_clock::time_point deadline) const;
  ReadyCheck AsReadyCheck() const;

 private:
  const Probes probes_;
  const std::function<void()> on_healthy_;
};

}  // namespace tavelo::core
