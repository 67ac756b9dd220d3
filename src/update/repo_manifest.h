// The package repository's manifest "version.json" and the update target built from it: the
// offered version, the absolute package URL and its SHA-256 digest. The manifest is outside
// input: everything here checks it before anything is downloaded or installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tavelo::update {

// A manifest larger than this is refused unread.
inline constexpr std::size_t kManifestMaxBytes = 1 << 20;
// The Debian architecture of this build (armhf on the 32-bit ARM hosts), set by the build:
// a package for another architecture would not run here.
inline constexpr std::string_view kDebArch = TAVELO_DEB_ARCH;
inline constexpr std::string_view kPackageName = "tavelo-agent";

struct RepoBinaryBlob {
  std::string url;
  std::optional<std::string> absolute_url;  // wins over `url`
  std::string sha256;
  int64_t size = 0;
  std::optional<std::string> channel;
};

struct RepoManifest {
  std::string version;
  std::string channel;
  std::string published_at;
  std::optional<RepoBinaryBlob> linux_blob;
};

// One update: what to install, from where, with which digest, and the coordinator's window and
// pin copied in afterwards.
struct AutoUpdateTarget {
  std::string Version;
  std::string URL;
  std::string SHA256;
  std::string Window;
  std::string Pin;
  int64_t Size = 0;  // the manifest's size; bounds the download when positive
};

// Go's rules: keys without regard to case, unknown keys ignored, wrong types refused.
Result<RepoManifest> ParseRepoManifest(std::string_view body);
// The linux blob when it names a URL, else "no linux package in manifest".
Result<RepoBinaryBlob> selectOSBlob(const RepoManifest& m);
// `absolute_url`, else an absolute `url`, else `url` resolved against the manifest URL's
// folder; "" when there is none.
std::string absoluteURL(const RepoBinaryBlob& blob, std::string_view manifest_url);
// The repository base followed by "/version.json".
std::string repoVersionJSONURL(std::string_view base);

// Every check of a manifest body: size, decoding, non-empty version, a linux package whose
// URL (and the manifest's) is https, and a digest of exactly 64 hex digits.
Result<AutoUpdateTarget> TargetFromManifest(std::string_view body, std::string_view manifest_url);

// "tavelo-agent_<version>_<kDebArch>.deb".
std::string PackageFileName(std::string_view version);

}  // namespace tavelo::update
