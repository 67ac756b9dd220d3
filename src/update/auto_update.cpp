/*
 * Updates the agent's own package through a state machine that a timer steps, one state per tick.
 * AutoUpdateLoop::Run builds the parts, settles what an earlier process left in the state file and
 * then calls stepAutoUpdate until it is stopped. Idle picks a target, evaluate checks the gates,
 * download and apply fetch and install it, and the health check ends in success or a rollback. An
 * install can replace the running process, so the state file carries the versions and the last
 * attempt over to the next one. Fields that change are guarded by mu_, which is released before
 * downloads, installs and report dispatch.
 */
#include "update/auto_update.h"

#include <fmt/format.h>

#include <condition_variable>
#include <fstream>
#include <sstream>

#include "base/atomic_file.h"
#include "base/text.h"
#include "update/version_rules.h"

namespace tavelo::update {

namespace {

// Indexed by the numeric value of AutoUpdateState, so the order here must follow the enum.
// transitionTo also sends these names as report statuses.
constexpr std::string_view kStateNames[] = {"idle",       "evaluate",     "download", "apply",
                                            "restarting", "health_check", "done",     "rollback"};

// These outcomes can repeat for as long as a gate stays shut, so recordLastStatus limits how often
// they are reported.
bool Throttled(std::string_view status) {
  return status.starts_with("skipped_") || status == "dry_run";
}

// Cuts to whole seconds and leaves out leading zero units: 3725 s gives "1h2m5s", 125 s gives
// "2m5s" and 45 s gives "45s".
std::string DurationText(std::chrono::system_clock::duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s >= 3600) return fmt::format("{}h{}m{}s", s / 3600, (s % 3600) / 60, s % 60);
  if (s >= 60) return fmt::format("{}m{}s", s / 60, s % 60);
  return fmt::format("{}s", s);
}

}  // namespace

std::string_view autoUpdateStateName(AutoUpdateState s) {
  auto i = static_cast<size_t>(s);
  // A value outside the table gives "unknown" rather than a read past its end.
  return i < std::size(kStateNames) ? kStateNames[i] : "unknown";
}

AutoUpdateRuntime::AutoUpdateRuntime(AutoUpdateDeps deps)
    : d_(std::move(deps)), boot_id_(newBootID(d_.now())) {}

AutoUpdateState AutoUpdateRuntime::currentStateForHealthCheck() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::string AutoUpdateRuntime::lastStatus() const {
  std::lock_guard lock(mu_);
  return last_status_;
}

control::AutoUpdateResultReport AutoUpdateRuntime::MakeReport(std::string_view from,
                                                              std::string_view to,
                                                              std::string_view status,
                                                              std::string_view detail) {
  // Does not lock mu_, because transitionTo and recordLastStatus call it while holding it. The
  // strings are copied, so the report can outlive the views it was built from.
  return control::AutoUpdateResultReport{d_.node_id,          std::string(from),
                                         std::string(to),     std::string(status),
                                         std::string(detail), FormatRFC3339Seconds(d_.now())};
}

std::filesystem::path AutoUpdateRuntime::RolledBackPath() const {
  // Kept apart from state.json, which is cleared once a rollback is confirmed; this record has to
  // last longer to stop the same version from being installed again.
  return d_.repo.updateDir() / "rolled_back_version";
}

void AutoUpdateRuntime::RememberRolledBack(std::string_view version) {
  // An empty version would wipe out the one remembered earlier.
  if (version.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(RolledBackPath().parent_path(), ec);
  (void)base::WriteFileAtomic(RolledBackPath(), std::string(version) + "\n", 0644);
}

std::string AutoUpdateRuntime::RolledBackVersion() const {
  // A missing file leaves the stream failed and the line empty, so the result is "", meaning
  // nothing was rolled back.
  std::ifstream in(RolledBackPath());
  std::string v;
  std::getline(in, v);
  return std::string(base::TrimSpace(v));
}

// ---- start-up resolution ----

void AutoUpdateRuntime::applyPersistedStateOnBoot() {
  // A "rolled_back" record is confirmed and cleared, a "health_check" record is resumed or
  // dropped, and any other state starts idle. Must run before the first step, which would
  // otherwise begin from idle and miss a health check in progress.
  auto loaded = d_.state_file.Load();
  if (!loaded) {
    if (d_.log) d_.log->Warn("auto_update_state_load_error", {{"error", loaded.error()}});
    return;
  }
  // The outer result tells whether loading worked, the inner one whether there was any state to
  // load.
  if (!*loaded) return;
  const PersistedAutoUpdateState st = **loaded;
  // Restored ahead of all the branches, so the cooldown holds over a restart whatever state the
  // file describes.
  if (auto t = st.LastApplyAttemptTime()) {
    std::lock_guard lock(mu_);
    last_apply_attempt_ = *t;
  }
  const std::string& running = d_.running_version;
  // The process that rolled back left this mark, and the one now running confirms it. For an
  // update from 1.0 to 1.1, the report says from 1.1 to 1.0, the direction of the rollback.
  if (st.state == "rolled_back") {
    RememberRolledBack(st.to_version);
    d_.reports.Dispatch(
        MakeReport(st.to_version, running, "rolled_back", "rolled_back_boot_confirmed"));
    (void)d_.state_file.Clear();
    if (d_.log)
      d_.log->Info("auto_update_rolled_back_boot", {{"from", st.to_version}, {"to", running}});
    return;
  }
  auto applied = st.AppliedAtTime();
  // Without a readable apply time the record has no age and does not count as stale.
  bool stale = applied && d_.now() - *applied > kAutoUpdateStateFileMaxAge;
  if (st.state == "health_check") {
    // The file expects one version and another is running, say 1.1 against 1.0, so there is no new
    // version whose health could be judged.
    if (!st.to_version.empty() && st.to_version != running) {
      d_.reports.Dispatch(
          MakeReport(st.to_version, running, "rolled_back", "version_mismatch_on_boot"));
      (void)d_.state_file.Clear();
      if (d_.log)
        d_.log->Warn("auto_update_state_version_mismatch",
                     {{"state_to", st.to_version}, {"running", running}});
      return;
    }
    // The right version is running, but the record is too old to be tied to this start; it is
    // dropped without a report.
    if (stale) {
      if (d_.log)
        d_.log->Warn("auto_update_state_stale",
                     {{"applied", st.applied_at},
                      {"age", DurationText(d_.now() - *applied)},
                      {"max", DurationText(kAutoUpdateStateFileMaxAge)}});
      (void)d_.state_file.Clear();
      return;
    }
    {
      std::lock_guard lock(mu_);
      // The new process takes over where the installing one ended. It has no target_ yet and
      // already runs the new version, so both versions must come from the file for later reports
      // to name the real move.
      state_ = AutoUpdateState::kHealthCheck;
      resumed_from_version_ = st.from_version;
      resumed_to_version_ = st.to_version;
      health_check_fails_ = 0;
    }
    if (d_.log)
      d_.log->Info("auto_update_state_resumed",
                   {{"from", st.from_version}, {"to", st.to_version}, {"applied", st.applied_at}});
    return;
  }
  // A record that is not stale stays on disk, and the last attempt time in it serves the next
  // start too.
  if (stale) (void)d_.state_file.Clear();
}

// ---- one tick ----

void AutoUpdateRuntime::stepAutoUpdate(std::stop_token stop) {
  // Counted on each tick in every state, because the health gate and the health check both rely on
  // the streak.
  bool healthy = driveHealthzStreakFromSelf();
  AutoUpdateState state;
  {
    std::lock_guard lock(mu_);
    // Copied out so that the step runs without the lock, which the steps take themselves. One
    // state per tick means an update that passes everything is found on the first tick, evaluated
    // on the second, downloaded on the third and applied on the fourth.
    state = state_;
  }
  switch (state) {
    case AutoUpdateState::kIdle:
      IdleStep(stop);
      break;
    case AutoUpdateState::kEvaluate:
      EvaluateStep();
      break;
    case AutoUpdateState::kDownload:
      DownloadStep(stop);
      break;
    case AutoUpdateState::kApply:
      ApplyStep(stop);
      break;
    case AutoUpdateState::kRestarting: {
      std::lock_guard lock(mu_);
      health_check_fails_ = 0;  // a count left from an earlier health check must not carry
    }
      // Getting here means this process outlived its own install. HealthCheckStep later compares
      // versions to find out whether the new one is really running.
      transitionTo(AutoUpdateState::kHealthCheck, "service_started");
      break;
    case AutoUpdateState::kHealthCheck:
      HealthCheckStep(stop, healthy);
      break;
    case AutoUpdateState::kDone:
    case AutoUpdateState::kRollback: {
      // The transition goes first because its report still needs the resumed versions that are
      // cleared below.
      transitionTo(AutoUpdateState::kIdle,
                   state == AutoUpdateState::kDone ? "done_idle" : "rollback_idle");
      // The resumed versions belong to the health check that just ended.
      std::lock_guard lock(mu_);
      resumed_from_version_.clear();
      resumed_to_version_.clear();
      break;
    }
  }
}

void AutoUpdateRuntime::IdleStep(std::stop_token stop) {
  auto fetched = d_.repo.fetchAutoUpdateTargetForOS(stop, d_.settings, d_.log);
  {
    std::lock_guard lock(mu_);
    // Replaced on each idle tick, by null as well, so an old target does not linger. No other step
    // sets it, so the steps up to the health check work on the target chosen here.
    target_ = fetched.target;
  }
  // Missing settings are treated like a disabled updater.
  if (!fetched.settings || !fetched.settings->enabled) return;
  const control::AutoUpdateConfig& cfg = *fetched.settings;
  if (cfg.strategy == "manual") return;
  if (!fetched.target) return;
  const AutoUpdateTarget& t = *fetched.target;
  const std::string& running = d_.running_version;

  // These checks apply only while a rollout is under way. If it names 2.1 and the manifest offers
  // 2.0, the tick ends here until the two agree.
  if (!cfg.current_rollout_id.empty()) {
    if (!cfg.rollout_target_version.empty() && cfg.rollout_target_version != t.Version) {
      if (d_.log)
        d_.log->Info("auto_update_skipped_rollout_mismatch",
                     {{"rollout", cfg.current_rollout_id},
                      {"rollout_t", cfg.rollout_target_version},
                      {"manifest", t.Version}});
      recordLastStatus("skipped_rollout_mismatch");
      return;
    }
    if (cfg.rollout_dry_run) {
      recordLastStatus("dry_run");
      return;
    }
  }
  // An older version is accepted only if the rollout names exactly that one: running 2.3.0, a
  // target of 2.2.0 is skipped unless rollout_target_version is "2.2.0".
  if (compareSemver(t.Version, running) == -1 &&
      !(!cfg.rollout_target_version.empty() && t.Version == cfg.rollout_target_version)) {
    if (d_.log)
      d_.log->Warn("auto_update_skipped_downgrade", {{"current", running}, {"target", t.Version}});
    recordLastStatus("skipped_downgrade");
    return;
  }
  // The pin is a lower bound that is itself excluded: with pin 2.0.0, targets 1.9.0 and 2.0.0 are
  // skipped and 2.0.1 goes on.
  if (!t.Pin.empty() && compareSemver(t.Version, t.Pin) <= 0) {
    if (d_.log) d_.log->Warn("auto_update_skipped_pin", {{"pin", t.Pin}, {"target", t.Version}});
    recordLastStatus("skipped_pin");
    return;
  }
  // The usual case of being up to date; no status is recorded, so it causes no report.
  if (t.Version == running) return;
  // A version that was rolled back here is not tried again.
  if (t.Version == RolledBackVersion()) return;
  {
    std::lock_guard lock(mu_);
    // The digest is part of the key, so a package published again under the same version with
    // other content is tried at once. Lower case makes two spellings of one digest match the entry
    // DownloadStep made.
    auto it = mismatch_backoff_.find(t.Version + "\n" + base::ToLowerASCII(t.SHA256));
    if (it != mismatch_backoff_.end() && d_.now() < it->second.second) return;
  }
  transitionTo(AutoUpdateState::kEvaluate, "target_available");
}

void AutoUpdateRuntime::EvaluateStep() {
  // The first shut gate names the status, and skipGate returns to idle, so the next attempt
  // fetches settings and target afresh.
  if (!cooldownElapsed()) return skipGate("skipped_cooldown");
  if (!diskHasSpace()) return skipGate("skipped_disk_full");
  if (!healthzGreenForWindow()) return skipGate("skipped_unhealthy");
  if (!timeInWindow()) return skipGate("skipped_window");
  // A gate function that was not supplied counts as shut.
  if (!d_.mesh_gate_open || !d_.mesh_gate_open()) return skipGate("skipped_mesh_busy");
  transitionTo(AutoUpdateState::kDownload, "gates_passed");
}

void AutoUpdateRuntime::DownloadStep(std::stop_token stop) {
  std::shared_ptr<AutoUpdateTarget> target;
  {
    std::lock_guard lock(mu_);
    // Holding a share of the target keeps it alive during the download, which runs without the
    // lock.
    target = target_;
  }
  // A missing target becomes an ordinary error without the digest mismatch code, so the branch
  // below that dereferences target is not entered for it.
  Result<void> r = target ? d_.repo.downloadAndVerify(stop, *target, d_.log)
                          : Result<void>(fail("no update target"));
  if (!r) {
    if (r.error().is(kDigestMismatchCode)) {
      std::lock_guard lock(mu_);
      auto& [count, until] =
          mismatch_backoff_[target->Version + "\n" + base::ToLowerASCII(target->SHA256)];
      ++count;
      // The wait doubles with each mismatch: one, two, four and eight times the base for the first
      // four. The exponent stops at 7, or 128 times, which keeps the shift in range, and the
      // maximum below caps the result. The counts live in memory, so a restart begins again.
      auto wait = kDigestMismatchBackoff * (1 << std::min(count - 1, 7));
      until =
          d_.now() + std::min<std::chrono::system_clock::duration>(wait, kDigestMismatchBackoffMax);
    }
    if (d_.log) d_.log->Error("auto_update_download_failed", {{"error", r.error()}});
    // Set before the transition, since transitionTo reports last_status_ when the next state is
    // idle.
    recordLastStatus("failed");
    transitionTo(AutoUpdateState::kIdle, "download_failed");
    return;
  }
  transitionTo(AutoUpdateState::kApply, "download_verified");
}

void AutoUpdateRuntime::ApplyStep(std::stop_token stop) {
  // A held lock is a reason to try later, not an attempt that starts the cooldown.
  if (d_.installer.dpkgLockHeld()) {
    if (d_.log)
      d_.log->Error("auto_update_apply_failed",
                    {{"error", "dpkg/apt lock held by another process; retry next tick"}});
    recordLastStatus("failed");
    transitionTo(AutoUpdateState::kIdle, "apply_failed");
    return;
  }
  // Recorded before the install, which may restart the agent before the call returns. A failed
  // install therefore starts the cooldown as well.
  recordApplyAttempt();
  std::string version;
  {
    std::lock_guard lock(mu_);
    if (target_) version = target_->Version;
  }
  auto r = d_.installer.applySwapForOS(stop, version, d_.log);
  if (!r) {
    if (d_.log) d_.log->Error("auto_update_apply_failed", {{"error", r.error()}});
    recordLastStatus("failed");
    // dpkg may still finish in its transient service and restart the agent; the next process
    // needs the state file to know what happened.
    if (!r.error().is(kApplyPendingCode)) (void)d_.state_file.Clear();
    transitionTo(AutoUpdateState::kIdle, "apply_failed");
    return;
  }
  transitionTo(AutoUpdateState::kRestarting, "swap_complete");
}

void AutoUpdateRuntime::HealthCheckStep(std::stop_token stop, bool healthy) {
  int fails;
  {
    std::lock_guard lock(mu_);
    // Only failures in a row count; one healthy tick starts again from 0.
    health_check_fails_ = healthy ? 0 : health_check_fails_ + 1;
    fails = health_check_fails_;
  }
  if (healthzGreenForWindow()) {
    std::string to;
    {
      std::lock_guard lock(mu_);
      // The resumed version wins because after a restart target_ is empty: IdleStep has not run in
      // this process.
      to = !resumed_to_version_.empty() ? resumed_to_version_ : (target_ ? target_->Version : "");
    }
    (void)d_.state_file.Clear();
    // Success means the new version is the one running; a process that was never restarted
    // still runs the old one.
    if (!to.empty() && to != d_.running_version) {
      if (d_.log)
        d_.log->Error("auto_update_apply_failed",
                      {{"error", fmt::format("agent still runs {} after installing {}",
                                             d_.running_version, to)}});
      recordLastStatus("failed");
      transitionTo(AutoUpdateState::kIdle, "apply_not_restarted");
      std::lock_guard lock(mu_);
      resumed_from_version_.clear();
      resumed_to_version_.clear();
      return;
    }
    recordLastStatus("success");
    transitionTo(AutoUpdateState::kDone, "healthz_green_5min");
    return;
  }
  // Neither green for long enough nor red often enough, so the next tick decides again.
  if (fails < kAutoUpdateHealthCheckFails) return;

  if (auto r = d_.installer.rollbackForOS(stop, d_.log); !r && d_.log)
    d_.log->Error("auto_update_rollback_failed", {{"error", r.error()}});
  recordLastStatus("rolled_back");
  std::string target_version, resumed_to;
  {
    std::lock_guard lock(mu_);
    if (target_) target_version = target_->Version;
    resumed_to = resumed_to_version_;
  }
  auto loaded = d_.state_file.Load();
  // The version to blame is taken from the state file if it names one, then from the resumed
  // check, then from the target.
  std::string bad_version = !resumed_to.empty() ? resumed_to : target_version;
  if (loaded && *loaded) {
    PersistedAutoUpdateState st = **loaded;
    if (!st.to_version.empty()) bad_version = st.to_version;
    // The other fields stay as they were, so the next process finds the failed version in
    // to_version when it confirms the rollback.
    st.state = "rolled_back";
    (void)d_.state_file.Write(st);
  } else {
    (void)d_.state_file.MarkRolledBack(target_version, d_.running_version);
  }
  // Otherwise IdleStep would find the same version in the manifest and install it again.
  RememberRolledBack(bad_version);
  transitionTo(AutoUpdateState::kRollback, "healthz_red_3x");
}

// ---- gates ----

bool AutoUpdateRuntime::driveHealthzStreakFromSelf() {
  // With no health provider the agent counts as healthy, so the streak still grows and updates are
  // not blocked.
  if (d_.health == nullptr || d_.health->IsHealthy()) {
    d_.streak.Inc();
    return true;
  }
  d_.streak.Reset();
  return false;
}

bool AutoUpdateRuntime::cooldownElapsed() {
  std::lock_guard lock(mu_);
  // With no known attempt there is nothing to cool down from.
  return !last_apply_attempt_ || d_.now() - *last_apply_attempt_ >= kAutoUpdateCooldown;
}

bool AutoUpdateRuntime::diskHasSpace() {
  // A supplied probe takes the place of measuring the update folder's file system.
  uint64_t free = d_.disk_free ? d_.disk_free() : diskFreeBytes(d_.repo.updateDir());
  return free >= kAutoUpdateDiskMinBytes;
}

bool AutoUpdateRuntime::healthzGreenForWindow() {
  std::lock_guard lock(mu_);
  int64_t streak = d_.streak.Read();
  if (streak == 0) {
    healthz_since_.reset();
    return false;
  }
  // The first call that sees a streak only starts the clock and returns false. If that is at 12:00
  // and the window is five minutes, calls from 12:05 on return true while the streak is not 0.
  // Calling this therefore changes state, and a fresh process cannot pass on its first call.
  if (!healthz_since_) {
    healthz_since_ = d_.now();
    return false;
  }
  return d_.now() - *healthz_since_ >= kAutoUpdateHealthzWindow;
}

bool AutoUpdateRuntime::timeInWindow() {
  std::string window;
  {
    std::lock_guard lock(mu_);
    if (target_) window = target_->Window;
  }
  // A target without a window may be installed at any time of day.
  return window.empty() || localTimeInWindow(window, d_.now());
}

void AutoUpdateRuntime::recordApplyAttempt() {
  // One clock reading serves both memory and file, so a restarted process computes the same
  // cooldown.
  auto now = d_.now();
  std::string to;
  {
    std::lock_guard lock(mu_);
    last_apply_attempt_ = now;
    if (target_) to = target_->Version;
  }
  std::string stamp = FormatRFC3339Seconds(now);
  auto loaded = d_.state_file.Load();
  // With nothing usable on disk, a new record is made just to carry the attempt; otherwise only
  // the time stamp changes and the rest is written back.
  if (!loaded || !*loaded) {
    (void)d_.state_file.Write({"apply", d_.running_version, to, "", stamp});
    return;
  }
  PersistedAutoUpdateState st = **loaded;
  st.last_apply_attempt = stamp;
  (void)d_.state_file.Write(st);
}

// ---- transitions and reports ----

void AutoUpdateRuntime::transitionTo(AutoUpdateState next, std::string_view detail) {
  AutoUpdateState prev;
  control::AutoUpdateResultReport report;
  {
    std::lock_guard lock(mu_);
    prev = state_;
    state_ = next;
    // A resumed update has its own versions: going from 1.0 to 1.1, the process already runs 1.1,
    // and running_version alone would report 1.1 on both sides.
    std::string from = !resumed_from_version_.empty() ? resumed_from_version_ : d_.running_version;
    std::string to = d_.running_version;
    if (target_) to = target_->Version;
    if (!resumed_to_version_.empty()) to = resumed_to_version_;
    std::string status;
    switch (next) {
      case AutoUpdateState::kIdle:
        // Idle is reported as the outcome that led to it, such as "failed", rather than as "idle".
        status = last_status_;
        break;
      case AutoUpdateState::kDone:
        status = "success";
        break;
      case AutoUpdateState::kRollback:
        status = "rolled_back";
        break;
      default:
        status = autoUpdateStateName(next);
    }
    report = MakeReport(from, to, status, detail);
  }
  if (d_.log)
    d_.log->Info("auto_update_state", {{"from", std::string(autoUpdateStateName(prev))},
                                       {"to", std::string(autoUpdateStateName(next))},
                                       {"detail", std::string(detail)}});
  d_.reports.Dispatch(std::move(report));
}

void AutoUpdateRuntime::skipGate(std::string_view status) {
  AutoUpdateState prev;
  {
    std::lock_guard lock(mu_);
    prev = state_;
    // Set directly instead of through transitionTo, which would dispatch a report each time; a
    // shut gate reports only through the throttle in recordLastStatus.
    state_ = AutoUpdateState::kIdle;
  }
  if (prev != AutoUpdateState::kIdle && d_.log)
    d_.log->Info("auto_update_state", {{"from", std::string(autoUpdateStateName(prev))},
                                       {"to", "idle"},
                                       {"detail", std::string(status)}});
  recordLastStatus(status);
}

void AutoUpdateRuntime::recordLastStatus(std::string_view status) {
  std::optional<control::AutoUpdateResultReport> report;
  {
    std::lock_guard lock(mu_);
    // Updated even when the report is held back, so lastStatus always gives the latest outcome.
    last_status_ = status;
    auto now = d_.now();
    // A repeated "skipped_window" is sent once and then held until the interval has passed, while
    // a change to "skipped_cooldown" goes out at once. "failed" and "success" are not held back.
    bool let_through = !Throttled(status) || status != last_posted_status_ || !last_posted_at_ ||
                       now - *last_posted_at_ >= kAutoUpdateSkipReportMinInterval;
    if (!let_through) return;
    last_posted_status_ = status;
    last_posted_at_ = now;
    // No version changed, so the report names the same one as source and target.
    std::string v = !resumed_from_version_.empty() ? resumed_from_version_ : d_.running_version;
    report = MakeReport(v, v, status, "gate_skip");
  }
  d_.reports.Dispatch(std::move(*report));
}

// ---- the loop ----

AutoUpdateLoop::AutoUpdateLoop(Options options, const AutoUpdateConfigSource& settings,
                               ReportWorker::Poster poster, HealthzStreak& streak,
                               HealthCheckProvider* health, std::function<bool()> mesh_gate_open,
                               base::StructuredLogger* log)
    : options_(std::move(options)),
      settings_(settings),
      poster_(std::move(poster)),
      streak_(streak),
      health_(health),
      mesh_gate_open_(std::move(mesh_gate_open)),
      log_(log) {}

bool AutoUpdateLoop::Applying() const {
  // Null until Run has published a runtime, so nothing is being applied yet. The loaded pointer
  // keeps the runtime alive during the query.
  auto rt = runtime_.load();
  if (!rt) return false;
  auto s = rt->currentStateForHealthCheck();
  return s == AutoUpdateState::kApply || s == AutoUpdateState::kRestarting;
}

void AutoUpdateLoop::Run(std::stop_token stop) {
  if (!options_.enabled) {
    if (log_) log_->Info("auto_update_disabled_by_local_policy", {{"node_id", options_.node_id}});
    return;
  }
  Clock now = [] { return std::chrono::system_clock::now(); };
  SystemHostCommands commands(stop);
  UpdateStateFile state_file(options_.update_dir / "state.json", now);
  RepoClient repo(
      RepoOptions{options_.repo_base, options_.update_dir, options_.version, std::nullopt, now});
  PackageHostPaths paths;
  paths.update_dir = options_.update_dir;
  PackageInstaller installer(paths, commands, state_file, options_.version, now);
  ReportWorker reports(poster_, log_);
  auto runtime = std::make_shared<AutoUpdateRuntime>(
      AutoUpdateDeps{options_.node_id, options_.version, now, settings_, repo, installer,
                     state_file, reports, streak_, health_, mesh_gate_open_, nullptr, log_});
  // Published before the saved state is resolved, so Applying can already query it during
  // start-up.
  runtime_.store(runtime);
  runtime->applyPersistedStateOnBoot();
  if (log_)
    log_->Info("auto_update_loop_started", {{"boot_id", runtime->bootID()},
                                            {"node_id", options_.node_id},
                                            {"version", options_.version},
                                            {"os", "linux"},
                                            {"interval", "30s"}});
  std::mutex mu;
  std::condition_variable_any cv;
  // The first step comes one interval after start, not immediately.
  auto next = std::chrono::steady_clock::now() + kAutoUpdatePollInterval;
  for (;;) {
    {
      std::unique_lock lock(mu);
      // The predicate is always false, so the wait returns false both on timeout and on stop; the
      // separate stop test is what ends the loop.
      if (cv.wait_until(lock, stop, next, [] { return false; }) || stop.stop_requested()) break;
    }
    // With a 30 s interval, a step due at 0:30 that takes 70 s ends at 1:40. The next due time is
    // the later of 1:00 and 1:40, so one step follows at once and the one after it is due at 2:10.
    runtime->stepAutoUpdate(stop);
    // Ticks missed while a long step ran collapse into one right after it.
    next = std::max(next + kAutoUpdatePollInterval, std::chrono::steady_clock::now());
  }
  if (log_) log_->Info("auto_update_loop_stopped", {{"reason", "ctx_cancelled"}});
  // The runtime stays published (read-only) for health checks until the loop object goes.
}

}  // namespace tavelo::update
