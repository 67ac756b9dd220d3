// PEM trust bundles: the mesh CA file keeps every CA the mesh has used, so a rotation adds
// the new CA next to the old ones. Start-up writes the CA file through UpdateTrustBundleFile,
// the heartbeat's CA rotation adds to it and the trust-health report parses bundles.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/x509_cert.h"
#include "base/result.h"

namespace tavelo::core {

// Distinct certificates (by subject key identifier, else whole DER) in order of first
// appearance; blocks of other types are ignored; one unparsable certificate fails all.
Result<std::vector<base::X509Certificate>> ParsePEMCertificates(std::string_view bundle);

// Existing certificates first, then new ones not already present, sorted by start of
// validity (then DER bytes) and written as plain PEM blocks.
Result<std::string> MergePEMBundles(std::string_view existing, std::string_view add);

// Replaces `target` atomically (temporary file, fsync, rename; mode 0600) with the merge
// of its current content and `add`. A missing target counts as empty.
Result<> UpdateTrustBundleFile(const std::filesystem::path& target, std::string_view add);

// Whether every certificate of `add` is already in `on_disk`; false when either fails
// to parse or holds no certificate.
bool BundleContainsAllCerts(std::string_view on_disk, std::string_view add);

}  // namespace tavelo::core
