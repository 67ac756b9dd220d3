// SSH public keys and OpenSSH user certificates in their wire forms: the authorized-keys
// line reader, the SHA-256 fingerprint text, a strict certificate parser and the CA
// signature check. The SSH library keeps certificates but checks none of their fields, so
// every check a login depends on is made here, over OpenSSL through base/crypto.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tavelo::ssh {

// A plain public key (never a certificate): its type name and wire encoding.
struct SshPublicKey {
  std::string type;           // "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", ...
  std::vector<uint8_t> blob;  // the key's wire encoding, starting with the type string
};

// One authorized-keys line: key type, base64 blob, optional comment. Lines with options
// before the key type are refused: dropping their restrictions would widen the key.
Result<SshPublicKey> ParseAuthorizedKey(std::string_view line);
// Reads a plain key's wire encoding whole (no trailing bytes).
Result<SshPublicKey> ParsePublicKeyBlob(std::span<const uint8_t> blob);

// "SHA256:" and the unpadded standard base64 of the SHA-256 of `blob`.
std::string Fingerprint(std::span<const uint8_t> blob);
// "type base64".
std::string AuthorizedKeyLine(const SshPublicKey& key);

// True for the "*-cert-v01@openssh.com" key types.
bool IsCertificateType(std::string_view type);

inline constexpr uint32_t kUserCert = 1;
inline constexpr uint64_t kValidForever = ~uint64_t{0};

struct SshCertificate {
  std::string type;  // "ssh-ed25519-cert-v01@openssh.com", ...
  SshPublicKey key;  // the certified key
  uint64_t serial = 0;
  uint32_t cert_type = 0;  // 1 user, 2 host
  std::string key_id;
  std::vector<std::string> principals;
  uint64_t valid_after = 0;
  uint64_t valid_before = 0;
  std::vector<std::string> critical_options;  // option names
  std::vector<uint8_t> signature_key;         // the CA key's wire encoding
  std::vector<uint8_t> signature;             // the signature blob
  std::vector<uint8_t> blob;                  // the whole certificate
  size_t signed_length = 0;                   // bytes of `blob` before the signature field
};

// Parses a certificate blob strictly: known certificate types only, every length inside
// the blob, list fields well formed, no trailing bytes.
Result<SshCertificate> ParseCertificate(std::span<const uint8_t> blob);

// Verifies an SSH signature blob (algorithm name and signature) by `key_blob` over `data`.
// The algorithm must match the key type; "ssh-rsa" (SHA-1) is refused.
Result<void> VerifySignature(std::span<const uint8_t> key_blob, std::span<const uint8_t> data,
                             std::span<const uint8_t> signature);

// The user-certificate checks of a login, in order: user type, a signature key, that key
// being `ca_blob`, the signature, validity at `now` (Unix seconds), exactly one principal
// equal to `login`, and no critical options (none can be honoured behind the bridge).
Result<void> verifyUserCert(const SshCertificate& cert, std::span<const uint8_t> ca_blob,
                            std::string_view login, uint64_t now);

}  // namespace tavelo::ssh
