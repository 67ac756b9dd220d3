// The exposure mode of the host's public interface, as the coordinator asks for it: "normal"
// (no table), "block_public_inbound" or "strict_mesh_only" (the nft table tavelo_exposure).
// Start-up creates one and hands it to the heartbeat as its exposure section: the beat
// reports its status on every beat and applies, or marks pending, each reply's exposure mode.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "access/exposure_table.h"
#include "base/command_runner.h"
#include "base/json/json_writer.h"
#include "base/logger.h"
#include "base/result.h"
#include "control/heartbeat_sections.h"
#include "core/config/config.h"

namespace tavelo::access {

struct PeerExposureStatus {
  std::string DesiredMode;
  std::string AppliedMode;
  std::string State;  // "normal", "active", "pending", "ineligible", "failed"
  std::string Reason;
  std::vector<std::string> EligibleModes;
  std::string PublicInterface;
  std::string MeshInterface;
  std::string StrictExitNodeID;
  std::chrono::system_clock::time_point AppliedAt = base::ZeroTime;  // never
  std::chrono::system_clock::time_point UpdatedAt = base::ZeroTime;
};
// The "exposure" record of the heartbeat's node statistics, keys in their order; empty
// reason, modes list, interfaces and exit node left out, times always written.
std::string ToJson(const PeerExposureStatus& s);

// Whether this host may close its public interface, and why not.
struct exposureLockdown {
  bool supported = false;
  std::string reason;
};
// The host's answer: a Linux host in runtime mode "host", not in a container, with firewall
// mode "nftables" and `nft` on the search path.
exposureLockdown exposureLockdownSupport(const core::Config& cfg);

class exposureRuntime final : public control::ExposureSection {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using LockdownCheck = std::function<exposureLockdown()>;

  // `cfg` is copied; `runner` none gives the host's (a deadline on every command);
  // `lockdown` none gives exposureLockdownSupport of `cfg`.
  exposureRuntime(const core::Config& cfg, base::StructuredLogger* logger,
                  exposureSurvivalSources sources = {},
                  std::shared_ptr<base::CommandRunner> runner = nullptr,
                  LockdownCheck lockdown = nullptr, Clock clock = nullptr,
                  std::unique_ptr<survivalResolver> resolver = nullptr);
  static std::unique_ptr<exposureRuntime> newExposureRuntime(const core::Config& cfg,
                                                             base::StructuredLogger* logger);

  // Applies the reply's exposure mode (none: nothing happens). Fails with "exposure mode %q
  // is not eligible: %s", "validate exposure nft rules: %s", "delete exposure nft table: %s",
  // "apply exposure nft rules: %s" or a public-interface error; the status records it.
  Result<void> ApplyConfig(std::stop_token stop, const std::optional<std::string>& mode,
                           std::string_view selectedExitNodeID);
  // A strict mode waits for its exit route: recorded, the host untouched.
  void MarkPending(std::string_view mode, std::string_view selectedExitNodeID,
                   std::string_view reason) override;
  PeerExposureStatus Status(std::string_view selectedExitNodeID) const;

  // The heartbeat's exposure section: Status as its wire record, ApplyConfig of the reply's
  // mode.
  control::RawJson ExposureStatus(std::string_view selectedExitNodeID) const override;
  Result<void> ApplyExposure(std::stop_token stop, const control::PeerExposureAgentConfig& config,
                             std::string_view selectedExitNodeID) override;

  void SetCommandRunner(std::shared_ptr<base::CommandRunner> runner);

 private:
  struct Eligibility {
    std::vector<std::string> modes;
    std::string reason;
  };
  Eligibility exposureEligibleModes(std::string_view selectedExitNodeID) const;
  std::shared_ptr<base::CommandRunner> commandRunner();
  std::string currentAppliedMode() const;
  void setStatus(PeerExposureStatus s);
  Result<void> recordFailure(const Error& e, std::string_view reason, std::string_view mode,
                             std::string_view applied, std::string_view sel, const Eligibility& el);
  bool activeScriptMatches(std::string_view mode, std::string_view pub, std::string_view mesh,
                           std::string_view sel, const std::string& script) const;
  void refreshActiveStatus(std::string_view mode, std::string_view pub, std::string_view mesh,
                           std::string_view sel, const Eligibility& el);
  Result<void> checkNFTScript(std::stop_token stop, base::CommandRunner& runner,
                              const std::string& script);
  Result<void> deleteTable(std::stop_token stop, base::CommandRunner& runner);
  Result<std::string> detectDefaultIPv4Interface(std::stop_token stop, base::CommandRunner& runner);

  const core::Config cfg_;
  base::StructuredLogger* logger_;
  const exposureSurvivalSources sources_;
  const LockdownCheck lockdown_;
  const Clock clock_;
  std::unique_ptr<survivalResolver> resolver_;
  const std::string mesh_iface_;  // the mesh interface, from the environment or settings

  mutable std::mutex mu_;  // guards status_, applied_script_, runner_; never held over a command
  PeerExposureStatus status_;
  std::string applied_script_;  // the table text now installed by this runtime; empty: none
  std::shared_ptr<base::CommandRunner> runner_;
};

// True when nft's message says the table was not there.
bool nftTableMissing(std::string_view message);
// The interface of the first line of `ip -o -4 route show default` naming one.
Result<std::string> parseDefaultRouteInterface(std::string_view out);

}  // namespace tavelo::access
