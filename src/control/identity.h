// The node's identity file: the `Enrollment` record as compact JSON (node id, addresses,
// end-to-end X25519 key pair, node token, mesh certificate material, SSH CA pin data), kept
// private (mode 0600) and replaced atomically. Enrollment is its only writer; start-up reads
// the result (DecodeE2EKeys), and the data plane parses peers' public keys with
// ParseE2EPublicKey.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/result.h"

namespace tavelo::base {
class JsonObjectReader;
}  // namespace tavelo::base

namespace tavelo::core {}

namespace tavelo::control {

struct Enrollment {
  std::string id;
  std::string name;
  std::string mesh_ip;
  std::string mesh_ipv6;  // optional
  std::string dns_name;
  std::string kind;  // optional
  std::string e2e_public_key;
  std::string e2e_private_key;
  std::string token;  // optional
  std::chrono::system_clock::time_point token_expires_at =
      std::chrono::system_clock::time_point::min();  // Go's zero time when not given
  std::string mesh_ca_cert;                          // optional
  std::string mesh_cert;                             // optional
  std::string mesh_key;                              // optional
  std::string sshca_pubkey;                          // optional
  int64_t sshca_rotation_id = 0;                     // optional
};

std::string ToJson(const Enrollment& e);
// Go's decoding rules; the caller checks `id`.
Result<> FromJson(const nlohmann::json& j, Enrollment& out);

struct LoadedEnrollment {
  Enrollment record;
  bool exists = false;
};

// An empty path or a missing file: exists == false and no error.
Result<LoadedEnrollment> LoadEnrollment(const std::filesystem::path& path);
// Creates missing folders (0755) and replaces the file atomically with mode 0600; an empty
// path writes nothing.
Result<> SaveEnrollment(const std::filesystem::path& path, const Enrollment& e);

struct E2EKeyText {
  std::string public_key;   // standard base64 of 32 bytes
  std::string private_key;  // standard base64 of 32 bytes
};
Result<E2EKeyText> GenerateE2EKeypair();
// A new pair when either key is missing; returns whether the record changed.
Result<bool> EnsureE2EKeys(Enrollment& e);

Result<base::Bytes32> ParseE2EPrivateKey(std::string_view text);
Result<base::Bytes32> ParseE2EPublicKey(std::string_view text);

// The identity's end-to-end key pair as the envelope takes it.
struct E2EKeys {
  base::Bytes32 private_key;
  std::vector<uint8_t> public_key;
};
// Decodes both keys of `e`; the private key is checked first, and a public key that decodes
// to nothing is "missing e2e public key". Start-up stops on the error.
Result<E2EKeys> DecodeE2EKeys(const Enrollment& e);

}  // namespace tavelo::control
