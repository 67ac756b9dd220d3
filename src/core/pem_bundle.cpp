/*
 * Parses PEM text into certificates, merges two bundles without duplicates and replaces the bundle
 * on disk with the result. One identity rule decides sameness in parsing, merging and the
 * containment check, so the three agree. A read or parse error ends an update before the write,
 * which leaves the file as it was.
 */
#include "core/pem_bundle.h"

#include <algorithm>
#include <set>

#include "base/atomic_file.h"
#include "base/crypto/pem.h"
#include "base/file.h"

namespace tavelo::core {

namespace {

// Certificates that share a subject key identifier count as one even when their DER differs, as
// when a CA is reissued for the same key.
std::vector<uint8_t> Identity(const base::X509Certificate& c) {
  return c.subject_key_id() ? *c.subject_key_id() : c.der();
}

// The message context of each step of the atomic write.
std::string_view WriteStep(const Error& e) {
  if (e.is(base::kAtomicCreateFailed)) return "create tmp file";
  if (e.is(base::kAtomicWriteFailed)) return "write tmp";
  if (e.is(base::kAtomicSyncFailed)) return "fsync tmp";
  if (e.is(base::kAtomicCloseFailed)) return "close tmp";
  if (e.is(base::kAtomicRenameFailed)) return "rename tmp to target";
  // Any error not matched above is reported as this step, so a new error kind of the atomic write
  // needs its own line.
  return "sync folder";
}

}  // namespace

Result<std::vector<base::X509Certificate>> ParsePEMCertificates(std::string_view bundle) {
  std::vector<base::X509Certificate> out;
  std::set<std::vector<uint8_t>> seen;
  // Each call moves `bundle` past the block it returns, which is what ends the loop. Text without
  // blocks gives an empty list, not an error.
  while (auto block = base::DecodePemBlock(bundle)) {
    if (block->type != "CERTIFICATE") continue;
    auto cert = base::X509Certificate::FromDer(block->bytes);
    if (!cert) return fail(cert.error(), "parse certificate");
    if (!seen.insert(Identity(*cert)).second) continue;
    out.push_back(std::move(*cert));
  }
  return out;
}

Result<std::string> MergePEMBundles(std::string_view existing, std::string_view add) {
  auto old_certs = ParsePEMCertificates(existing);
  if (!old_certs) return fail(old_certs.error(), "parse existing");
  auto new_certs = ParsePEMCertificates(add);
  if (!new_certs) return fail(new_certs.error(), "parse new");
  std::vector<base::X509Certificate> merged;
  std::set<std::vector<uint8_t>> taken;
  // The existing list comes first, so on equal identities the certificate already on file is kept.
  for (auto* list : {&*old_certs, &*new_certs}) {
    for (auto& c : *list) {
      if (taken.insert(Identity(c)).second) merged.push_back(std::move(c));
    }
  }
  // The order depends on the certificates and not on their arrival; the DER comparison settles
  // equal start dates.
  std::stable_sort(merged.begin(), merged.end(), [](const auto& a, const auto& b) {
    if (a.not_before() != b.not_before()) return a.not_before() < b.not_before();
    return a.der() < b.der();  // std::vector<uint8_t> compares as unsigned bytes
  });
  std::string out;
  for (const auto& c : merged) out += c.ToPem();
  return out;
}

Result<> UpdateTrustBundleFile(const std::filesystem::path& target, std::string_view add) {
  if (target.empty()) return fail("target path is empty");
  std::string existing;
  if (auto text = base::ReadFile(target)) {
    existing = std::move(*text);
  } else if (!text.error().is(base::kFileNotFound)) {
    // Going on with an empty `existing` here would replace an unreadable bundle with the new
    // certificates alone.
    return fail(text.error(), "read existing bundle at " + target.string());
  }
  auto merged = MergePEMBundles(existing, add);
  if (!merged) return fail(merged.error(), "merge bundle");
  if (auto w = base::WriteFileAtomic(target, *merged); !w) {
    return fail(w.error(), WriteStep(w.error()));
  }
  return {};
}

bool BundleContainsAllCerts(std::string_view on_disk, std::string_view add) {
  auto have = ParsePEMCertificates(on_disk);
  auto want = ParsePEMCertificates(add);
  // An empty `want` has to be caught here, since all_of over nothing is true.
  if (!have || !want || have->empty() || want->empty()) return false;
  std::set<std::vector<uint8_t>> ids;
  for (const auto& c : *have) ids.insert(Identity(c));
  return std::all_of(want->begin(), want->end(),
                     [&](const auto& c) { return ids.count(Identity(c)) > 0; });
}

}  // namespace tavelo::core
