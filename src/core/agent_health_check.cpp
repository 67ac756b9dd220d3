/*
 * Turns the component probes into a verdict with reasons, and that verdict into a readiness
 * result. Check collects the reasons, Ready either joins them into an error or calls the healthy
 * callback, and AsReadyCheck wraps Ready for the HTTP API. Nothing is locked here, so the probes
 * and the callback must cope with whatever threads call in.
 */
#include "core/agent_health_check.h"

namespace tavelo::core {

AgentHealthCheck::AgentHealthCheck(Probes probes, std::function<void()> on_healthy)
    : probes_(std::move(probes)), on_healthy_(std::move(on_healthy)) {}

std::pair<bool, std::vector<std::string>> AgentHealthCheck::Check() const {
  std::vector<std::string> reasons;
  // Each probe is tested before the call because an empty std::function throws when invoked.
  if (probes_.afxdp_configured && probes_.afxdp_configured() && probes_.afxdp_ready &&
      !probes_.afxdp_ready())
    reasons.emplace_back(kAFXDPNotReady);
  // A device not opened yet is not a fault: start-up has not reached it.
  if (probes_.tun_open && probes_.tun_open() && probes_.tun_ready && !probes_.tun_ready())
    reasons.emplace_back(kTunNotReady);
  if (probes_.auto_update_applying && probes_.auto_update_applying())
    reasons.emplace_back(kAutoUpdateApplying);
  return {reasons.empty(), std::move(reasons)};
}

Result<> AgentHealthCheck::Ready(std::chrono::steady_clock::time_point) const {
  auto [ready, reasons] = Check();
  if (!ready) {
    std::string joined;
    for (const auto& r : reasons) joined += (joined.empty() ? "" : ",") + r;
    return fail("not_ready: " + joined);
  }
  if (on_healthy_) on_healthy_();
  return {};
}

ReadyCheck AgentHealthCheck::AsReadyCheck() const {
  // The function holds this object's address, so the check must outlive every copy of it.
  return [this](std::chrono::steady_clock::time_point deadline) { return Ready(deadline); };
}

}  // namespace tavelo::core
