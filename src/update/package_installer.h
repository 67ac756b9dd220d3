// Installing a verified package through the Debian package manager, rolling back to the
// previous version, and the host checks around them: the package-manager lock, the rollback
// artifact, free disk space. `dpkg -i` runs inside a transient systemd service when systemd is
// running, so the package's own scripts can restart the agent without killing the installer.
// Called only by the self-update task.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.h"
#include "base/result.h"
#include "update/host_commands.h"
#include "update/update_state_file.h"

namespace tavelo::update {

inline constexpr auto kAutoUpdateApplyTimeout = std::chrono::seconds(120);
inline constexpr auto kDirectApplyTimeout = std::chrono::seconds(15);
inline constexpr auto kDpkgPollInterval = std::chrono::seconds(2);

// Error codes the state machine tells apart.
inline constexpr std::string_view kDpkgLockHeldCode = "dpkg_lock_held";
// The transient service was started but the package did not show up in time: dpkg may still
// finish and restart the agent, so the state file must stay.
inline constexpr std::string_view kApplyPendingCode = "apply_pending";

// Where the package manager keeps things on the host; tests point these into a sandbox.
struct PackageHostPaths {
  std::filesystem::path update_dir;
  std::filesystem::path default_update_dir = "/var/lib/tavelo/agent-update";
  std::vector<std::filesystem::path> cache_dirs = {"/var/cache/apt/archives",
                                                   "/var/cache/tavelo-agent"};
  std::vector<std::filesystem::path> lock_files = {
      "/var/lib/dpkg/lock-frontend", "/var/lib/dpkg/lock", "/var/cache/apt/archives/lock"};
  std::filesystem::path dpkg_status = "/var/lib/dpkg/status";
  std::filesystem::path systemd_run = "/usr/bin/systemd-run";
  // Present only while systemd runs the host.
  std::filesystem::path systemd_running = "/run/systemd/system";
  // How long the package database is watched after the transient unit starts.
  std::chrono::seconds systemd_apply_wait = kAutoUpdateApplyTimeout;
};

class PackageInstaller {
 public:
  PackageInstaller(PackageHostPaths paths, HostCommands& commands, const UpdateStateFile& state,
                   std::string running_version, Clock now);

  // Installs the staged package for `target_version` (apply step).
  Result<void> applySwapForOS(std::stop_token stop, std::string_view target_version,
                              base::StructuredLogger* log);
  // Launches the reinstallation of the previous version; does not wait for the package
  // database.
  Result<void> rollbackForOS(std::stop_token stop, base::StructuredLogger* log);

  // Polls dpkg-query every 2 s until tavelo-agent shows as installed ("ii") at `version`.
  Result<void> waitForDpkgInstalled(std::stop_token stop, std::string_view version,
                                    std::chrono::seconds limit);
  // The first package file for `version` in the package caches, then the snapshot of the
  // default update folder; only a file whose control fields say tavelo-agent at that version
  // counts. "" when none.
  std::string findCachedDEB(std::stop_token stop, std::string_view version);
  // Whether the package's control fields are Package tavelo-agent, `version` and, when
  // `arch` is given, that architecture.
  Result<void> checkPackageFile(std::stop_token stop, const std::filesystem::path& deb,
                                std::string_view version, std::string_view arch = {});
  // An fcntl write-lock probe of the lock files in order; the first that opens decides.
  bool dpkgLockHeld() const;
  bool systemdRunning() const;

  std::filesystem::path stagedPath() const;
  std::filesystem::path snapshotPath() const;

 private:
  // Copies the staged package into the agent's own package cache under its version's name, so
  // the next update finds a rollback artifact; drops other versions' files there.
  void keepAsRollbackArtifact(const std::filesystem::path& staged, std::string_view target_version,
                              std::string_view from_version, base::StructuredLogger* log);
  Result<void> Install(std::stop_token stop, const std::string& unit_prefix,
                       const std::vector<std::string>& command, base::StructuredLogger* log,
                       std::string* unit);

  PackageHostPaths paths_;
  HostCommands& commands_;
  const UpdateStateFile& state_;
  std::string running_version_;
  Clock now_;
};

// The installed tavelo-agent version in a dpkg status file ("" when none is installed).
Result<std::string> previousInstalledVersionFrom(const std::filesystem::path& status_file);
// Copies with the source's permission bits.
Result<void> copyFile(const std::filesystem::path& src, const std::filesystem::path& dst);
// Bytes available to unprivileged users on the file system of `path` (created first); 0 when
// it can't be asked.
uint64_t diskFreeBytes(const std::filesystem::path& path);

}  // namespace tavelo::update
