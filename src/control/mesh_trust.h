// Installs the mesh CA into the host's trust stores so local programs and browsers trust
// mesh certificates: the system CA bundle (update-ca-certificates), each user's NSS database
// used by Chrome (certutil) and each user's Firefox profiles (told to trust the system roots).
// The heartbeat calls ensureMeshCATrust on every tick; work is done only when the CA file
// changed, or every tenth tick while an earlier pass left something out.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/logger.h"
#include "base/process.h"
#include "core/config/config.h"

namespace tavelo::control {

struct trustUser {
  std::string username;
  std::string home;
  // The ids the per-user work runs under; nothing when the passwd line's are not numbers.
  std::optional<std::pair<uid_t, gid_t>> ids;
};

// Where the stores are. The defaults are the host's; tests point them at temporary folders.
struct TrustStoreLocations {
  std::filesystem::path os_bundle_dir = "/usr/local/share/ca-certificates";
  std::filesystem::path passwd_file = "/etc/passwd";
  // Extra arguments for update-ca-certificates (its folder options).
  std::vector<std::string> update_ca_args;
  // Where programs are looked up, also the PATH they run with.
  std::string search_path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  // Folder of the temporary PEM files handed to certutil ("TMPDIR", else "/tmp").
  std::filesystem::path temp_dir;
  std::chrono::milliseconds update_ca_deadline{120000};
  std::chrono::milliseconds certutil_deadline{30000};
};

inline constexpr std::string_view kMeshCABundleFile = "tavelo-mesh-ca.crt";
inline constexpr std::string_view kMeshCANickname = "Tavelo Mesh CA";
inline constexpr std::string_view kFirefoxEnterpriseRoots = "security.enterprise_roots.enabled";

// Comma-separated names, trimmed, empty pieces dropped; order and repeats kept.
std::vector<std::string> parseTrustUserAllowlist(std::string_view text);
// False for an empty shell or one whose last path part is empty, false, nologin, halt, sync
// or shutdown.
bool isLoginShell(std::string_view shell);
// Users with 7 fields, UID >= 1000, a login shell and an existing home other than "/".
std::vector<trustUser> filterPasswdUsers(std::string_view content);

// One per process; the heartbeat owns it and calls ensureMeshCATrust on every tick.
class MeshTrust {
 public:
  explicit MeshTrust(TrustStoreLocations locations = {});

  // Never fails outward: skips are logged and retried. A stop kills the program running
  // (its whole process group) and ends the pass, which is then retried.
  void ensureMeshCATrust(const core::Config& cfg, base::StructuredLogger* logger,
                         std::stop_token stop = {});

  // The allow-list users found in the passwd file, or every filterPasswdUsers user.
  std::vector<trustUser> eligibleTrustUsers(const core::Config& cfg) const;
  // (installed, skip reason) for the system bundle holding `pem`.
  std::pair<bool, std::string> installMeshCAOSBundle(std::string_view pem,
                                                     base::StructuredLogger* logger,
                                                     std::stop_token stop = {});
  // True when the user's NSS database holds every certificate of `pem` afterwards.
  bool installMeshCAChromeUser(std::string_view pem, const trustUser& user,
                               base::StructuredLogger* logger, std::stop_token stop = {});
  // True when at least one of the user's Firefox profiles trusts the system roots afterwards.
  bool installMeshCAFirefoxProfiles(const trustUser& user, base::StructuredLogger* logger);

 private:
  const TrustStoreLocations loc_;
  std::mutex state_mu_;  // guards the four fields below
  std::string lastHash;
  uint64_t ticks = 0;
  bool needsRetry = false;
  // update-ca-certificates succeeded for the bundle file's current content.
  bool osBundleApplied = false;
};

// Info line "mesh_ca_trust_skipped" with user, layer and reason; nothing without a logger.
void logTrustSkip(base::StructuredLogger* logger, std::string_view user, std::string_view layer,
                  std::string_view reason);

}  // namespace tavelo::control
