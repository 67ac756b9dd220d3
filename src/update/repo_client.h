// The package repository as the self-update sees it: the manifest fetched over https (kept 2
// minutes in memory and up to 1 hour on disk as "manifest.cache.json"), the update target
// combined with the coordinator's settings, and the package downloaded into the staging file
// "tavelo-agent.new.deb" and checked against the manifest's digest. Called only by the
// self-update task.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/logger.h"
#include "base/result.h"
#include "control/coordinator_records.h"
#include "update/auto_update_config_source.h"
#include "update/repo_manifest.h"
#include "update/update_state_file.h"

namespace tavelo::update {

// The error code of a download whose digest differs from the manifest's.
inline constexpr std::string_view kDigestMismatchCode = "sha256_mismatch";

inline constexpr auto kRepoTargetMemoTTL = std::chrono::minutes(2);
inline constexpr auto kRepoManifestCacheMaxAge = std::chrono::hours(1);
inline constexpr auto kManifestFetchTimeout = std::chrono::seconds(10);
inline constexpr auto kAutoUpdateDownloadTimeout = std::chrono::minutes(5);

// The update folder: TAVELO_AGENT_UPDATE_DIR trimmed, else "/var/lib/tavelo/agent-update".
std::filesystem::path agentUpdateRoot(std::string_view env_value);
// The repository base: TAVELO_AGENT_REPO_BASE as it is, else the built-in base.
std::string repoBase(std::string_view env_value);

struct RepoOptions {
  std::string repo_base;
  std::filesystem::path update_dir;
  std::string running_version;  // for the "User-Agent"
  // PEM roots that replace the system's (tests); unset: the system trust store.
  std::optional<std::string> trusted_roots_pem;
  Clock now;
};

class RepoClient {
 public:
  explicit RepoClient(RepoOptions options);

  struct Fetched {
    std::optional<control::AutoUpdateConfig> settings;
    std::shared_ptr<AutoUpdateTarget> target;  // null: none this time
  };
  // The settings, and the target when the repository (or its cache) offers one for this build's
  // architecture; the settings' window and pin are copied in when set. The live fetch ends on
  // `stop`.
  Fetched fetchAutoUpdateTargetForOS(std::stop_token stop, const AutoUpdateConfigSource& source,
                                     base::StructuredLogger* log);
  // The live fetch, answered from the memo for 2 minutes after a good one.
  std::shared_ptr<AutoUpdateTarget> fetchRepoTarget(std::stop_token stop);
  // Downloads the target's package into the staging file and checks its digest; on any error
  // the staging file is gone. A stop ends the download as an error.
  Result<void> downloadAndVerify(std::stop_token stop, const AutoUpdateTarget& target,
                                 base::StructuredLogger* log);

  std::optional<std::string> loadCachedRepoManifest();
  void cacheRepoManifest(std::string_view body);

  std::filesystem::path manifestCachePath() const;
  std::filesystem::path stagingPath() const;
  const std::filesystem::path& updateDir() const { return options_.update_dir; }

 private:
  RepoOptions options_;
  std::mutex memo_mu_;  // guards memo_target_, memo_at_
  std::shared_ptr<AutoUpdateTarget> memo_target_;
  std::chrono::system_clock::time_point memo_at_;
};

}  // namespace tavelo::update
