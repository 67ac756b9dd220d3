/*
 * Turns the node's enrollment record into JSON text and back, stores it in a file, and makes and
 * decodes its end-to-end key pair. Loading parses the file and accepts a record only with an id;
 * saving serialises first, then creates folders and replaces the file. Keys live in the record as
 * base64 text and become bytes only when decoded. `EnsureE2EKeys` changes the record in memory, so
 * the caller has to save it afterwards.
 */
#include "control/identity.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/atomic_file.h"
#include "base/base64.h"
#include "base/file.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"

namespace tavelo::control {

namespace {

// `what` only names the key in the errors. The size is checked after decoding: 32 bytes are 44
// characters of padded base64, and the check also keeps the copy within `key`.
Result<base::Bytes32> ParseKey(std::string_view text, std::string_view what) {
  if (text.empty()) return fail(fmt::format("e2e {} key is empty", what));
  auto bytes = base::Base64Decode(text);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() != 32) return fail(fmt::format("invalid x25519 {} key size", what));
  base::Bytes32 key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

void OptString(base::JsonWriter& w, std::string_view key, const std::string& v) {
  if (v.empty()) return;
  w.Key(key);
  w.String(v);
}

// Creates the folder and its missing parents with mode 0755.
Result<> MakeFolders(const std::filesystem::path& dir) {
  std::filesystem::path p;
  // For "/a/b" the steps are "/", "/a" and "/a/b"; a folder already there answers EEXIST and keeps
  // its mode. An empty path makes no step, which suits a bare file name.
  for (const auto& part : dir) {
    p /= part;
    if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) {
      return fail(fmt::format("mkdir {}: {}", p.string(), std::strerror(errno)));
    }
  }
  return {};
}

}  // namespace

std::string ToJson(const Enrollment& e) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("id").String(e.id);
  w.Key("name").String(e.name);
  w.Key("mesh_ip").String(e.mesh_ip);
  OptString(w, "mesh_ipv6", e.mesh_ipv6);
  w.Key("dns_name").String(e.dns_name);
  OptString(w, "kind", e.kind);
  w.Key("e2e_public_key").String(e.e2e_public_key);
  w.Key("e2e_private_key").String(e.e2e_private_key);
  OptString(w, "token", e.token);
  // The expiry is written even when it was not given, unlike the optional fields, which are left
  // out while empty or zero.
  w.Key("token_expires_at").Time(e.token_expires_at);
  OptString(w, "mesh_ca_cert", e.mesh_ca_cert);
  OptString(w, "mesh_cert", e.mesh_cert);
  OptString(w, "mesh_key", e.mesh_key);
  OptString(w, "sshca_pubkey", e.sshca_pubkey);
  if (e.sshca_rotation_id != 0) w.Key("sshca_rotation_id").Int(e.sshca_rotation_id);
  w.EndObject();
  return w.Take();
}

Result<> FromJson(const nlohmann::json& j, Enrollment& out) {
  // The names must match those in `ToJson`; one changed on one side alone would lose that field on
  // the next load.
  base::JsonObjectReader r(j, "Enrollment");
  r.Get("id", out.id);
  r.Get("name", out.name);
  r.Get("mesh_ip", out.mesh_ip);
  r.Get("mesh_ipv6", out.mesh_ipv6);
  r.Get("dns_name", out.dns_name);
  r.Get("kind", out.kind);
  r.Get("e2e_public_key", out.e2e_public_key);
  r.Get("e2e_private_key", out.e2e_private_key);
  r.Get("token", out.token);
  r.Get("token_expires_at", out.token_expires_at);
  r.Get("mesh_ca_cert", out.mesh_ca_cert);
  r.Get("mesh_cert", out.mesh_cert);
  r.Get("mesh_key", out.mesh_key);
  r.Get("sshca_pubkey", out.sshca_pubkey);
  r.Get("sshca_rotation_id", out.sshca_rotation_id);
  return r.status();
}

Result<LoadedEnrollment> LoadEnrollment(const std::filesystem::path& path) {
  LoadedEnrollment out;
  if (path.empty()) return out;
  auto text = base::ReadFile(path);
  if (!text) {
    // Only a missing file counts as not enrolled; an unreadable or malformed one is an error, so
    // it is not mistaken for a new node.
    if (text.error().is(base::kFileNotFound)) return out;
    return std::unexpected(text.error());
  }
  auto j = base::ParseJson(*text);
  if (!j) return std::unexpected(j.error());
  if (auto r = FromJson(*j, out.record); !r) return std::unexpected(r.error());
  if (out.record.id.empty()) return fail("identity missing id");
  out.exists = true;
  return out;
}

Result<> SaveEnrollment(const std::filesystem::path& path, const Enrollment& e) {
  if (path.empty()) return {};
  std::string text = ToJson(e);
  if (auto r = MakeFolders(path.parent_path()); !r) return r;
  return base::WriteFileAtomic(path, text);
}

Result<E2EKeyText> GenerateE2EKeypair() {
  auto kp = base::X25519Generate();
  if (!kp) return std::unexpected(kp.error());
  E2EKeyText out{base::Base64Encode(kp->public_key.data(), kp->public_key.size()),
                 base::Base64Encode(kp->private_key.data(), kp->private_key.size())};
  // Wipes the raw private key; its base64 text lives on in `out`.
  base::SecureZero(kp->private_key);
  return out;
}

Result<bool> EnsureE2EKeys(Enrollment& e) {
  // One missing half replaces both, since the halves must belong together. A failed generation
  // leaves the record untouched.
  if (!e.e2e_public_key.empty() && !e.e2e_private_key.empty()) return false;
  auto kp = GenerateE2EKeypair();
  if (!kp) return std::unexpected(kp.error());
  e.e2e_public_key = std::move(kp->public_key);
  e.e2e_private_key = std::move(kp->private_key);
  return true;
}

Result<base::Bytes32> ParseE2EPrivateKey(std::string_view text) {
  return ParseKey(text, "private");
}
Result<base::Bytes32> ParseE2EPublicKey(std::string_view text) { return ParseKey(text, "public"); }

Result<E2EKeys> DecodeE2EKeys(const Enrollment& e) {
  // With both keys missing, the error is therefore "e2e private key is empty".
  auto private_key = ParseE2EPrivateKey(e.e2e_private_key);
  if (!private_key) return std::unexpected(private_key.error());
  auto public_key = base::Base64Decode(e.e2e_public_key);
  if (!public_key) return std::unexpected(public_key.error());
  if (public_key->empty()) return fail("missing e2e public key");
  return E2EKeys{*private_key, std::move(*public_key)};
}

}  // namespace tavelo::control
