/*
 * Derives three paths from the identity file's folder and reads or replaces the files there. Pair
 * writes take one process-wide lock exclusively and pair reads take it shared, so a reader gets
 * the key and certificate of the same write. The CA bundle is merged outside that lock.
 */
#include "core/mesh_cert_files.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <shared_mutex>

#include "base/atomic_file.h"
#include "base/file.h"
#include "core/pem_bundle.h"

namespace tavelo::core {

namespace {

// Guards the certificate/key pair on disk against a reader between the two renames.
std::shared_mutex& PairMutex() {
  // One mutex serves all paths, so writes to unrelated folders also wait for each other.
  static std::shared_mutex mu;
  return mu;
}

}  // namespace

MeshCertPaths MeshCertPathsFor(std::string_view identity_path) {
  std::filesystem::path dir = std::filesystem::path(identity_path).parent_path();
  // A bare file name has an empty parent and "./name" has ".", so both lead to the default folder
  // and not to the working directory.
  if (dir.empty() || dir == ".") dir = "/etc/tavelo";
  return {(dir / kMeshCAFileName).lexically_normal(), (dir / kMeshCertFileName).lexically_normal(),
          (dir / kMeshKeyFileName).lexically_normal()};
}

Result<> WriteMeshCertPair(const std::filesystem::path& cert_path, std::string_view cert_pem,
                           const std::filesystem::path& key_path, std::string_view key_pem,
                           std::filesystem::path* failed_path) {
  // The key goes first because EnsureMeshCertFiles looks only for the certificate: if a first
  // write is cut short between the two, the certificate is still absent and the next start writes
  // both. `failed` indexes this array, so 0 names the key and 1 the certificate.
  const std::array<base::FileContent, 2> files{base::FileContent{key_path, key_pem},
                                               base::FileContent{cert_path, cert_pem}};
  std::unique_lock lock(PairMutex());
  std::size_t failed = 0;
  auto r = base::WriteFilesAtomic(files, &failed);
  if (!r && failed_path) *failed_path = files[failed].path;
  return r;
}

Result<MeshCertPairPem> ReadMeshCertPair(const std::filesystem::path& cert_path,
                                         const std::filesystem::path& key_path) {
  // Held across both reads; releasing it between them would let a writer replace the pair halfway
  // through.
  std::shared_lock lock(PairMutex());
  auto cert = base::ReadFile(cert_path);
  if (!cert) return std::unexpected(cert.error());
  auto key = base::ReadFile(key_path);
  if (!key) return std::unexpected(key.error());
  return MeshCertPairPem{std::move(*cert), std::move(*key)};
}

std::optional<MeshCertPaths> EnsureMeshCertFiles(const MeshCertMaterial& material,
                                                 std::string_view identity_path,
                                                 base::StructuredLogger& log) {
  if (material.ca_pem.empty() || material.cert_pem.empty() || material.key_pem.empty()) {
    return std::nullopt;
  }
  MeshCertPaths paths = MeshCertPathsFor(identity_path);
  struct stat st {};
  // Only a certificate file that is known to be absent is written; any other answer of the
  // file system leaves the files alone.
  if (::stat(paths.cert.c_str(), &st) != 0 && errno == ENOENT) {
    // Merging keeps the CAs already in the bundle, which may be there even though the certificate
    // is not.
    if (auto r = UpdateTrustBundleFile(paths.ca, material.ca_pem); !r) {
      log.Error("mesh_cert_write_error", {{"error", r.error()}, {"path", paths.ca.string()}});
    }
    std::filesystem::path failed;
    if (auto r =
            WriteMeshCertPair(paths.cert, material.cert_pem, paths.key, material.key_pem, &failed);
        !r) {
      log.Error("mesh_cert_write_error", {{"error", r.error()}, {"path", failed.string()}});
    }
    log.Info(
        "mesh_certs_written",
        {{"ca", paths.ca.string()}, {"cert", paths.cert.string()}, {"key", paths.key.string()}});
  }
  log.Info("mesh_certs_ready",
           {{"ca", paths.ca.string()}, {"cert", paths.cert.string()}, {"key", paths.key.string()}});
  return paths;
}

}  // namespace tavelo::core
