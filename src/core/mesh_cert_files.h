// The node's mesh CA bundle, certificate and private key as files beside the identity file.
// Start-up writes them from the identity when the certificate file is missing; certificate
// renewal replaces the certificate and key; the QUIC endpoint reads the pair at every
// handshake through ReadMeshCertPair, which never sees a key and a certificate from two
// different generations of this process's writes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/logger.h"
#include "base/result.h"

namespace tavelo::core {

inline constexpr std::string_view kMeshCAFileName = "mesh_ca.pem";
inline constexpr std::string_view kMeshCertFileName = "mesh_cert.pem";
inline constexpr std::string_view kMeshKeyFileName = "mesh_key.pem";

struct MeshCertPaths {
  std::filesystem::path ca, cert, key;
};

// The three files in the identity file's folder ("/etc/tavelo" when the path names none).
MeshCertPaths MeshCertPathsFor(std::string_view identity_path);

struct MeshCertMaterial {
  std::string_view ca_pem, cert_pem, key_pem;
};

// Start-up's step: with complete material, writes the files when the certificate file does
// not exist (CA merged into the bundle, then key and certificate replaced as one pair) and
// returns the paths the settings must name from now on; with any part missing, nothing
// happens and nullopt is returned. Failures are logged, never returned.
std::optional<MeshCertPaths> EnsureMeshCertFiles(const MeshCertMaterial& material,
                                                 std::string_view identity_path,
                                                 base::StructuredLogger& log);

// Replaces the key, then the certificate, so neither is ever seen half-written and a failed
// write leaves the old pair in place. On failure `failed_path` names the file that failed.
Result<> WriteMeshCertPair(const std::filesystem::path& cert_path, std::string_view cert_pem,
                           const std::filesystem::path& key_path, std::string_view key_pem,
                           std::filesystem::path* failed_path = nullptr);

struct MeshCertPairPem {
  std::string cert_pem, key_pem;
};
// Reads the certificate and key as one pair with respect to WriteMeshCertPair.
Result<MeshCertPairPem> ReadMeshCertPair(const std::filesystem::path& cert_path,
                                         const std::filesystem::path& key_path);

}  // namespace tavelo::core
