// The self-update state machine: every 30 s one tick of `autoUpdateLoop` asks for an update
// target and checks it against the coordinator's settings (idle), checks the gates (evaluate:
// cooldown, free disk, health, maintenance window, mesh quiet), downloads and verifies the
// package, installs it, watches the agent's health for 5 minutes and rolls back after three
// unhealthy ticks in a row, reporting every step to the coordinator. "state.json" carries an
// update across the restart that the installation causes.
//
// Start-up owns the `AutoUpdateLoop`, the `HealthzStreak` and the health provider; the agent's
// health check asks the loop whether a package is being applied.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/logger.h"
#include "control/sync_records.h"
#include "update/auto_update_config_source.h"
#include "update/package_installer.h"
#include "update/repo_client.h"
#include "update/update_reports.h"
#include "update/update_state_file.h"

namespace tavelo::update {

enum class AutoUpdateState : int {
  kIdle = 0,
  kEvaluate = 1,
  kDownload = 2,
  kApply = 3,
  kRestarting = 4,
  kHealthCheck = 5,
  kDone = 6,
  kRollback = 7,
};
std::string_view autoUpdateStateName(AutoUpdateState s);

inline constexpr auto kAutoUpdatePollInterval = std::chrono::seconds(30);
inline constexpr auto kAutoUpdateCooldown = std::chrono::hours(24);
inline constexpr uint64_t kAutoUpdateDiskMinBytes = 1ull << 30;
inline constexpr auto kAutoUpdateHealthzWindow = std::chrono::minutes(5);
inline constexpr int kAutoUpdateHealthCheckFails = 3;
inline constexpr auto kAutoUpdateStateFileMaxAge = std::chrono::hours(1);
inline constexpr auto kAutoUpdateSkipReportMinInterval = std::chrono::minutes(10);
// A package whose digest keeps differing from the manifest's is asked for again after this,
// doubling per failure up to a day.
inline constexpr auto kDigestMismatchBackoff = std::chrono::minutes(15);
inline constexpr auto kDigestMismatchBackoffMax = std::chrono::hours(24);

// Consecutive healthy observations: raised by each healthy "/healthz" or "/readyz" probe and
// by healthy self-update ticks, reset by an unhealthy tick.
class HealthzStreak {
 public:
  void Inc() { v_.fetch_add(1); }
  void Reset() { v_.store(0); }
  int64_t Read() const { return v_.load(); }

 private:
  std::atomic<int64_t> v_{0};
};

class HealthCheckProvider {
 public:
  virtual ~HealthCheckProvider() = default;
  virtual bool IsHealthy() = 0;
};

// The agent's health check (verdict and reasons) as a provider that keeps only the verdict.
class AgentHealthCheckProviderFunc : public HealthCheckProvider {
 public:
  using Fn = std::function<std::pair<bool, std::vector<std::string>>()>;
  explicit AgentHealthCheckProviderFunc(Fn fn) : fn_(std::move(fn)) {}
  bool IsHealthy() override { return fn_().first; }

 private:
  Fn fn_;
};

// What one runtime works with; every reference outlives it.
struct AutoUpdateDeps {
  std::string node_id;
  std::string running_version;
  Clock now;
  const AutoUpdateConfigSource& settings;
  RepoClient& repo;
  PackageInstaller& installer;
  const UpdateStateFile& state_file;
  ReportWorker& reports;
  HealthzStreak& streak;
  HealthCheckProvider* health = nullptr;  // none: healthy
  // The mesh-activity gate: quiet for 60 s and nothing in flight.
  std::function<bool()> mesh_gate_open;
  // Free bytes in the update folder.
  std::function<uint64_t()> disk_free;
  base::StructuredLogger* log = nullptr;
};

class AutoUpdateRuntime {
 public:
  explicit AutoUpdateRuntime(AutoUpdateDeps deps);

  // Resolves "state.json" left by an earlier process (reports are queued in order).
  void applyPersistedStateOnBoot();
  // One tick; download, apply and rollback run inside it.
  void stepAutoUpdate(std::stop_token stop);
  AutoUpdateState currentStateForHealthCheck() const;

  const std::string& bootID() const { return boot_id_; }
  std::string lastStatus() const;

 private:
  void IdleStep(std::stop_token stop);
  void EvaluateStep();
  void DownloadStep(std::stop_token stop);
  void ApplyStep(std::stop_token stop);
  void HealthCheckStep(std::stop_token stop, bool healthy);

  bool driveHealthzStreakFromSelf();
  bool cooldownElapsed();
  bool diskHasSpace();
  bool healthzGreenForWindow();
  bool timeInWindow();
  void recordApplyAttempt();

  void transitionTo(AutoUpdateState next, std::string_view detail);
  void skipGate(std::string_view status);
  void recordLastStatus(std::string_view status);
  control::AutoUpdateResultReport MakeReport(std::string_view from, std::string_view to,
                                             std::string_view status, std::string_view detail);
  std::filesystem::path RolledBackPath() const;
  void RememberRolledBack(std::string_view version);
  std::string RolledBackVersion() const;

  AutoUpdateDeps d_;
  const std::string boot_id_;

  mutable std::mutex mu_;  // guards every field below
  AutoUpdateState state_ = AutoUpdateState::kIdle;
  std::shared_ptr<AutoUpdateTarget> target_;
  std::optional<std::chrono::system_clock::time_point> last_apply_attempt_;
  std::string last_status_;
  std::optional<std::chrono::system_clock::time_point> healthz_since_;
  std::string resumed_from_version_, resumed_to_version_;
  int health_check_fails_ = 0;
  std::string last_posted_status_;
  std::optional<std::chrono::system_clock::time_point> last_posted_at_;
  // version + "\n" + lower-case digest -> (failures, not before)
  std::map<std::string, std::pair<int, std::chrono::system_clock::time_point>> mismatch_backoff_;
};

// The task `autoUpdateLoop`: builds the runtime and its parts on the host, resolves the state
// file, then ticks every 30 s (the first 30 s after start) until `stop`.
class AutoUpdateLoop {
 public:
  struct Options {
    bool enabled = true;  // the local `auto-update` setting
    std::string node_id;
    std::string version;  // the running version
    std::filesystem::path update_dir;
    std::string repo_base;
  };
  AutoUpdateLoop(Options options, const AutoUpdateConfigSource& settings,
                 ReportWorker::Poster poster, HealthzStreak& streak, HealthCheckProvider* health,
                 std::function<bool()> mesh_gate_open, base::StructuredLogger* log);

  void Run(std::stop_token stop);
  // True while a published runtime is in apply or restarting.
  bool Applying() const;

 private:
  Options options_;
  const AutoUpdateConfigSource& settings_;
  ReportWorker::Poster poster_;
  HealthzStreak& streak_;
  HealthCheckProvider* health_;
  std::function<bool()> mesh_gate_open_;
  base::StructuredLogger* log_;
  std::atomic<std::shared_ptr<AutoUpdateRuntime>> runtime_;
};

}  // namespace tavelo::update
