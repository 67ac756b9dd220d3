/*
 * Turns the body of a repository manifest into one checked update target. TargetFromManifest
 * drives the rest: it parses the body, picks the linux blob, resolves its address against the
 * manifest's own URL and returns a target once the https and digest checks pass. A failing step
 * ends the chain and its error goes up to the caller, so there is no half-filled target. The
 * functions keep no state between calls.
 */
#include "update/repo_manifest.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/json/json_reader.h"

namespace tavelo::update {

namespace {

bool IsHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

void ReadBlob(base::JsonObjectReader& r, RepoBinaryBlob& b) {
  r.Get("url", b.url);
  if (std::string v; r.Get("absolute_url", v)) b.absolute_url = v;
  r.Get("sha256", b.sha256);
  r.Get("size", b.size);
  if (std::string v; r.Get("channel", v)) b.channel = v;
}

}  // namespace

Result<RepoManifest> ParseRepoManifest(std::string_view body) {
  if (body.size() > kManifestMaxBytes)
    return fail(fmt::format("manifest larger than {} bytes", kManifestMaxBytes));
  auto j = base::ParseFirstJson(body);
  if (!j) return std::unexpected(j.error());
  RepoManifest m;
  auto r = base::ReadObject(
      *j,
      [&](base::JsonObjectReader& o) {
        o.Get("version", m.version);
        o.Get("channel", m.channel);
        o.Get("published_at", m.published_at);
        o.GetObject("linux", m.linux_blob, ReadBlob, "repoBinaryBlob");
      },
      "repoManifest");
  if (!r) return std::unexpected(r.error());
  return m;
}

Result<RepoBinaryBlob> selectOSBlob(const RepoManifest& m) {
  // One of the two addresses is enough. value_or makes an absent absolute_url the same case as an
  // empty one.
  if (m.linux_blob && (!m.linux_blob->url.empty() || m.linux_blob->absolute_url.value_or("") != ""))
    return *m.linux_blob;
  return fail("no linux package in manifest");
}

std::string absoluteURL(const RepoBinaryBlob& blob, std::string_view manifest_url) {
  if (blob.absolute_url && !blob.absolute_url->empty()) return *blob.absolute_url;
  if (blob.url.empty()) return "";
  if (blob.url.starts_with("http://") || blob.url.starts_with("https://")) return blob.url;
  // The folder runs up to and including the last slash: a manifest at deb/version.json and a url
  // of /a.deb give deb/a.deb.
  auto slash = manifest_url.rfind('/');
  std::string prefix =
      slash == std::string_view::npos ? "/" : std::string(manifest_url.substr(0, slash + 1));
  // Leading slashes go, so a rooted path is still taken from the manifest's folder and not from
  // the host's root.
  std::string_view rel = blob.url;
  while (rel.starts_with('/')) rel.remove_prefix(1);
  return prefix + std::string(rel);
}

std::string repoVersionJSONURL(std::string_view base) {
  return std::string(base) + "/version.json";
}

Result<AutoUpdateTarget> TargetFromManifest(std::string_view body, std::string_view manifest_url) {
  // A package named over plain http would be installed as root on the word of anyone on the
  // path, so the manifest and the package must both come over https.
  if (!manifest_url.starts_with("https://"))
    return fail(fmt::format("manifest url {} is not https", manifest_url));
  auto m = ParseRepoManifest(body);
  if (!m) return fail(m.error(), "decode manifest");
  if (m->version.empty()) return fail("manifest has no version");
  auto blob = selectOSBlob(*m);
  if (!blob) return std::unexpected(blob.error());
  std::string url = absoluteURL(*blob, manifest_url);
  if (url.empty()) return fail("manifest has no package url");
  // The manifest's https does not settle this: absolute_url or an absolute url can bring its own
  // scheme.
  if (!url.starts_with("https://")) return fail(fmt::format("package url {} is not https", url));
  if (!IsHex64(blob->sha256)) return fail("manifest sha256 is not 64 hex digits");
  // The fields are filled by position; the two empty strings are Window and Pin.
  return AutoUpdateTarget{m->version, url, blob->sha256, "", "", blob->size};
}

std::string PackageFileName(std::string_view version) {
  return fmt::format("{}_{}_{}.deb", kPackageName, version, kDebArch);
}

}  // namespace tavelo::update
