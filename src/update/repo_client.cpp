/*
 * Finds out which agent package the repository offers and brings it to disk as a staged file with
 * a matching digest. A lookup reads the coordinator's settings first, then takes the target from
 * memory, a live manifest or the copy on disk, in that order. The settings are laid over the
 * target and its architecture is checked. The download is a separate step that takes such a target
 * and leaves a staging file behind only after the digest matched. The in-memory target and its
 * time are shared between calls under one mutex.
 */
#include "update/repo_client.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/atomic_file.h"
#include "base/crypto/crypto.h"
#include "base/file.h"
#include "base/http/curl_http_client.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "metrics/host_readings.h"

#ifndef TAVELO_UPDATE_REPO_BASE
// Used only when the build doesn't define the macro itself.
#define TAVELO_UPDATE_REPO_BASE "https://packages.tavelo.example/mesh"
#endif

namespace tavelo::update {

// A value of nothing but whitespace counts as unset and gives the default folder.
std::filesystem::path agentUpdateRoot(std::string_view env_value) {
  auto v = base::TrimSpace(env_value);
  if (v.empty()) return "/var/lib/tavelo/agent-update";
  return std::filesystem::path(std::string(v));
}

// Unlike the folder above, the value isn't trimmed, so only a truly empty one selects the built-in
// base.
std::string repoBase(std::string_view env_value) {
  if (env_value.empty()) return TAVELO_UPDATE_REPO_BASE;
  return std::string(env_value);
}

RepoClient::RepoClient(RepoOptions options) : options_(std::move(options)) {}

std::filesystem::path RepoClient::manifestCachePath() const {
  return options_.update_dir / "manifest.cache.json";
}

// The name is fixed, so each download replaces the one staged before it.
std::filesystem::path RepoClient::stagingPath() const {
  return options_.update_dir / "tavelo-agent.new.deb";
}

RepoClient::Fetched RepoClient::fetchAutoUpdateTargetForOS(std::stop_token stop,
                                                           const AutoUpdateConfigSource& source,
                                                           base::StructuredLogger* log) {
  Fetched out;
  out.settings = source.GetAutoUpdateConfig();
  // Without settings the repository isn't contacted at all, and the target stays null.
  if (!out.settings) return out;
  out.target = fetchRepoTarget(stop);
  if (!out.target) {
    // Any failed live fetch lands here, a manifest that didn't parse included. The cached target
    // isn't put in the memo, so the next call tries the repository again.
    if (auto body = loadCachedRepoManifest()) {
      auto t = TargetFromManifest(*body, repoVersionJSONURL(options_.repo_base));
      if (t) out.target = std::make_shared<AutoUpdateTarget>(std::move(*t));
    }
    if (!out.target) return out;
  }
  // A memo target is shared between ticks; a cleared setting leaves the old value in it.
  if (!out.settings->window.empty()) out.target->Window = out.settings->window;
  if (!out.settings->pinned_version.empty()) out.target->Pin = out.settings->pinned_version;
  // With kDebArch "amd64" the URL has to end in "_amd64.deb".
  std::string suffix = fmt::format("_{}.deb", kDebArch);
  if (!out.target->URL.ends_with(suffix)) {
    if (log)
      log->Warn("auto_update_arch_mismatch", {{"arch", std::string(metrics::BuildArch())},
                                              {"expected_deb", suffix},
                                              {"manifest_url", out.target->URL}});
    // Drops only this caller's reference; a memoized target stays and is checked again next time.
    out.target.reset();
  }
  return out;
}

std::shared_ptr<AutoUpdateTarget> RepoClient::fetchRepoTarget(std::stop_token stop) {
  std::string url = repoVersionJSONURL(options_.repo_base);
  {
    // The lock covers just the memo check, so no caller waits on it during the network request.
    std::lock_guard lock(memo_mu_);
    if (memo_target_ && options_.now() - memo_at_ < kRepoTargetMemoTTL) return memo_target_;
  }
  // Checked before asking: a manifest over plain http is never trusted.
  if (!url.starts_with("https://")) return nullptr;
  base::CurlClientOptions http;
  http.timeout = kManifestFetchTimeout;
  http.trusted_roots_pem = options_.trusted_roots_pem;
  http.max_body = kManifestMaxBytes;
  base::CurlHttpClient client(http);
  base::OutboundRequest req;
  req.url = url;
  req.headers = {{"User-Agent", "tavelo-agent/" + options_.running_version}};
  auto resp = client.Send(stop, req);
  // A truncated body is refused even with status 200, since part of a manifest can't be relied on.
  if (!resp || resp->status != 200 || resp->body_truncated) return nullptr;
  auto target = TargetFromManifest(resp->body, url);
  if (!target) return nullptr;
  // Stored only after it parsed, so a bad answer doesn't overwrite the last good copy.
  cacheRepoManifest(resp->body);
  auto shared = std::make_shared<AutoUpdateTarget>(std::move(*target));
  std::lock_guard lock(memo_mu_);
  memo_target_ = shared;
  memo_at_ = options_.now();
  return shared;
}

std::optional<std::string> RepoClient::loadCachedRepoManifest() {
  auto path = manifestCachePath();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // The file's modification time serves as the time of the last good fetch: at 59 minutes the copy
  // is used, at 61 it is deleted.
  auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                     std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  if (options_.now() - std::chrono::time_point_cast<std::chrono::system_clock::duration>(mtime) >
      kRepoManifestCacheMaxAge) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return std::nullopt;
  }
  auto content = base::ReadFile(path);
  if (!content) return std::nullopt;
  return std::move(*content);
}

void RepoClient::cacheRepoManifest(std::string_view body) {
  // Errors ignored: the cache only stands in while the repository is away.
  (void)base::WriteFileAtomic(manifestCachePath(), body, 0644);
}

Result<void> RepoClient::downloadAndVerify(std::stop_token stop, const AutoUpdateTarget& target,
                                           base::StructuredLogger* log) {
  std::error_code ec;
  std::filesystem::create_directories(options_.update_dir, ec);
  if (ec) return fail(fmt::format("mkdir staging: {}", ec.message()));
  auto path = stagingPath();
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid())
    return fail(
        fmt::format("create staging file: open {}: {}", path.string(), std::strerror(errno)));
  bool keep = false;
  // Declared after the file was opened, so every return below removes the staging file unless keep
  // was set.
  struct RemoveUnlessKept {
    const std::filesystem::path& p;
    bool& keep;
    ~RemoveUnlessKept() {
      if (!keep) ::unlink(p.c_str());
    }
  } guard{path, keep};

  // A package URL over plain http is never fetched (the manifest check refuses it too).
  if (!target.URL.starts_with("https://"))
    return fail(fmt::format("download {}: package url is not https", target.URL));
  base::CurlClientOptions http;
  http.timeout = kAutoUpdateDownloadTimeout;
  http.trusted_roots_pem = options_.trusted_roots_pem;
  // A positive size from the manifest caps the body; zero or less means no cap.
  http.max_body = target.Size > 0 ? static_cast<std::size_t>(target.Size) : base::kNoBodyCap;
  base::CurlHttpClient client(http);
  base::Sha256Stream digest;
  std::optional<Error> write_error;
  base::OutboundRequest req;
  req.url = target.URL;
  req.body_sink = [&](std::string_view chunk) {
    const char* p = chunk.data();
    size_t left = chunk.size();
    // write() may take only part of a chunk: if 4096 of 16384 bytes go out, the loop continues
    // with the remaining 12288.
    while (left > 0) {
      ssize_t n = ::write(fd.get(), p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        write_error = Error(fmt::format("write {}: {}", path.string(), std::strerror(errno)));
        return false;
      }
      p += n;
      left -= size_t(n);
    }
    // Hashes the same bytes just written, so the file needn't be read back.
    digest.Update({reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()});
    return true;
  };
  auto resp = client.Send(stop, req);
  // Looked at before the response, so a disk error is reported as such and not as a failed
  // download.
  if (write_error) return fail(*write_error, "copy to staging");
  if (!resp) return fail(fmt::format("download {}: {}", target.URL, resp.error().message()));
  if (resp->status != 200)
    return fail(fmt::format("download {}: HTTP {}", target.URL, resp->status));
  // Closed by hand because a late write error can surface here; release() keeps the destructor
  // from closing the descriptor twice.
  if (::close(fd.release()) != 0)
    return fail(fmt::format("close staging: {}", std::strerror(errno)));
  std::string got = digest.FinishHex();
  // The manifest's digest is lowercased, so upper-case hex matches too. The code lets the caller
  // tell this failure from the others.
  if (got != base::ToLowerASCII(target.SHA256))
    return fail(fmt::format("sha256 mismatch: got {}, want {}", got, target.SHA256),
                kDigestMismatchCode);
  keep = true;
  if (log)
    log->Info("auto_update_download_verified", {{"target", target.Version}, {"sha256", got}});
  return {};
}

}  // namespace tavelo::update
