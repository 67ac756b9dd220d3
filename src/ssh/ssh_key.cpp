#include "ssh/ssh_key.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <optional>

#include "base/base64.h"
#include "base/crypto/crypto.h"
#include "base/crypto/pem.h"
#include "base/json/gofmt.h"
#include "base/text.h"

namespace tavelo::ssh {
namespace {

// Bounds on what a peer may make us hold: OpenSSH's own certificates stay far below them.
constexpr size_t kMaxBlob = 16 * 1024;
constexpr size_t kMaxPrincipals = 256;

// Reads SSH wire fields (RFC 4251) from a byte range; every read checks the remaining length.
class WireReader {
 public:
  explicit WireReader(std::span<const uint8_t> data) : data_(data) {}
  size_t offset() const { return pos_; }
  bool done() const { return pos_ == data_.size(); }

  std::optional<uint32_t> U32() {
    if (data_.size() - pos_ < 4) return std::nullopt;
    uint32_t v = (uint32_t{data_[pos_]} << 24) | (uint32_t{data_[pos_ + 1]} << 16) |
                 (uint32_t{data_[pos_ + 2]} << 8) | uint32_t{data_[pos_ + 3]};
    pos_ += 4;
    return v;
  }
  std::optional<uint64_t> U64() {
    auto hi = U32();
    if (!hi) return std::nullopt;
    auto lo = U32();
    if (!lo) return std::nullopt;
    return (uint64_t{*hi} << 32) | *lo;
  }
  std::optional<std::span<const uint8_t>> Bytes() {
    auto n = U32();
    if (!n || data_.size() - pos_ < *n) return std::nullopt;
    auto out = data_.subspan(pos_, *n);
    pos_ += *n;
    return out;
  }
  std::optional<std::string> String() {
    auto b = Bytes();
    if (!b) return std::nullopt;
    return std::string(b->begin(), b->end());
  }
  // A non-negative mpint's magnitude, without the sign octet.
  std::optional<std::span<const uint8_t>> PositiveMpint() {
    auto b = Bytes();
    if (!b || b->empty() || ((*b)[0] & 0x80)) return std::nullopt;
    if ((*b)[0] == 0) {
      // A leading zero only where the next byte's high bit needs it.
      if (b->size() == 1 || !((*b)[1] & 0x80)) return std::nullopt;
      return b->subspan(1);
    }
    return b;
  }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

std::unexpected<Error> Malformed(std::string_view what) {
  return fail(fmt::format("malformed ssh key: {}", what));
}

// The ECDSA curve name of a key type, or empty.
std::string_view EcdsaCurveOf(std::string_view key_type) {
  if (key_type == "ecdsa-sha2-nistp256") return "nistp256";
  if (key_type == "ecdsa-sha2-nistp384") return "nistp384";
  if (key_type == "ecdsa-sha2-nistp521") return "nistp521";
  return {};
}

bool IsPlainKeyType(std::string_view t) {
  return t == "ssh-ed25519" || t == "ssh-rsa" || !EcdsaCurveOf(t).empty();
}

// Reads the public fields of a plain key of `type` (after its type string).
Result<void> ReadKeyFields(WireReader& r, std::string_view type) {
  if (type == "ssh-ed25519") {
    auto pk = r.Bytes();
    if (!pk || pk->size() != 32) return Malformed("ed25519 key");
    return {};
  }
  if (type == "ssh-rsa") {
    auto e = r.PositiveMpint();
    auto n = e ? r.PositiveMpint() : std::nullopt;
    if (!n) return Malformed("rsa key");
    return {};
  }
  if (auto curve = EcdsaCurveOf(type); !curve.empty()) {
    auto name = r.String();
    auto q = name ? r.Bytes() : std::nullopt;
    if (!q || *name != curve || q->empty() || (*q)[0] != 0x04) return Malformed("ecdsa key");
    return {};
  }
  return fail(fmt::format("unsupported ssh key type {}", base::GoQuote(std::string(type))));
}

std::vector<std::string> SplitFields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

bool IsCertificateType(std::string_view type) {
  constexpr std::string_view kSuffix = "-cert-v01@openssh.com";
  return type.size() > kSuffix.size() && type.ends_with(kSuffix);
}

Result<SshPublicKey> ParsePublicKeyBlob(std::span<const uint8_t> blob) {
  if (blob.size() > kMaxBlob) return Malformed("key too long");
  WireReader r(blob);
  auto type = r.String();
  if (!type) return Malformed("key type");
  if (!IsPlainKeyType(*type)) {
    return fail(fmt::format("unsupported ssh key type {}", base::GoQuote(*type)));
  }
  if (auto ok = ReadKeyFields(r, *type); !ok) return std::unexpected(ok.error());
  if (!r.done()) return Malformed("trailing bytes");
  return SshPublicKey{*type, std::vector<uint8_t>(blob.begin(), blob.end())};
}

Result<SshPublicKey> ParseAuthorizedKey(std::string_view line) {
  auto fields = SplitFields(base::TrimSpace(line));
  if (fields.empty()) return fail("ssh: no key found");
  if (!IsPlainKeyType(fields[0])) {
    return fail("authorized key line must start with a supported key type (options are refused)");
  }
  if (fields.size() < 2) return fail("ssh: no key found");
  auto blob = base::Base64Decode(fields[1]);
  if (!blob) return Malformed("base64");
  auto key = ParsePublicKeyBlob(*blob);
  if (!key) return key;
  if (key->type != fields[0]) return Malformed("key type does not match its blob");
  return key;
}

std::string Fingerprint(std::span<const uint8_t> blob) {
  auto digest = base::Sha256({blob});
  std::string b64 = base::Base64Encode(digest.data(), digest.size());
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

std::string AuthorizedKeyLine(const SshPublicKey& key) {
  return key.type + " " + base::Base64Encode(key.blob.data(), key.blob.size());
}

Result<SshCertificate> ParseCertificate(std::span<const uint8_t> blob) {
  if (blob.size() > kMaxBlob) return Malformed("certificate too long");
  WireReader r(blob);
  SshCertificate c;
  auto type = r.String();
  if (!type || !IsCertificateType(*type)) return Malformed("certificate type");
  c.type = *type;
  std::string key_type =
      c.type.substr(0, c.type.size() - std::string_view("-cert-v01@openssh.com").size());
  if (!IsPlainKeyType(key_type)) {
    return fail(fmt::format("unsupported ssh certificate type {}", base::GoQuote(c.type)));
  }
  if (!r.Bytes()) return Malformed("nonce");
  // The certified key is the key type followed by the fields between nonce and serial.
  size_t key_start = r.offset();
  if (auto ok = ReadKeyFields(r, key_type); !ok) return std::unexpected(ok.error());
  {
    std::vector<uint8_t> kb;
    uint32_t n = static_cast<uint32_t>(key_type.size());
    kb.insert(kb.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    kb.insert(kb.end(), key_type.begin(), key_type.end());
    kb.insert(kb.end(), blob.begin() + key_start, blob.begin() + r.offset());
    c.key = SshPublicKey{key_type, std::move(kb)};
  }
  auto serial = r.U64();
  auto cert_type = serial ? r.U32() : std::nullopt;
  auto key_id = cert_type ? r.String() : std::nullopt;
  auto principals = key_id ? r.Bytes() : std::nullopt;
  auto after = principals ? r.U64() : std::nullopt;
  auto before = after ? r.U64() : std::nullopt;
  auto critical = before ? r.Bytes() : std::nullopt;
  auto extensions = critical ? r.Bytes() : std::nullopt;
  auto reserved = extensions ? r.Bytes() : std::nullopt;
  if (!reserved) return Malformed("certificate fields");
  c.signed_length = 0;
  auto sig_key = r.Bytes();
  if (!sig_key) return Malformed("signature key");
  c.signed_length = r.offset();
  auto sig = r.Bytes();
  if (!sig) return Malformed("signature");
  if (!r.done()) return Malformed("trailing bytes");
  c.serial = *serial;
  c.cert_type = *cert_type;
  c.key_id = *key_id;
  c.valid_after = *after;
  c.valid_before = *before;
  WireReader pr(*principals);
  while (!pr.done()) {
    auto p = pr.String();
    if (!p) return Malformed("principals");
    if (c.principals.size() == kMaxPrincipals) return Malformed("too many principals");
    c.principals.push_back(std::move(*p));
  }
  // Options and extensions are (name, data) pairs.
  WireReader cr(*critical);
  while (!cr.done()) {
    auto name = cr.String();
    if (!name || !cr.Bytes()) return Malformed("critical options");
    c.critical_options.push_back(std::move(*name));
  }
  WireReader er(*extensions);
  while (!er.done()) {
    if (!er.String() || !er.Bytes()) return Malformed("extensions");
  }
  c.signature_key.assign(sig_key->begin(), sig_key->end());
  c.signature.assign(sig->begin(), sig->end());
  c.blob.assign(blob.begin(), blob.end());
  return c;
}

Result<void> VerifySignature(std::span<const uint8_t> key_blob, std::span<const uint8_t> data,
                             std::span<const uint8_t> signature) {
  WireReader kr(key_blob);
  auto key_type = kr.String();
  if (!key_type) return Malformed("signature key");
  WireReader sr(signature);
  auto alg = sr.String();
  auto sig = alg ? sr.Bytes() : std::nullopt;
  if (!sig || !sr.done()) return fail("malformed signature");
  if (*key_type == "ssh-ed25519") {
    auto pk = kr.Bytes();
    if (!pk || !kr.done()) return Malformed("ed25519 key");
    if (*alg != "ssh-ed25519")
      return fail(fmt::format("signature algorithm {} does not match key", base::GoQuote(*alg)));
    return base::Ed25519Verify(*pk, data, *sig);
  }
  if (auto curve = EcdsaCurveOf(*key_type); !curve.empty()) {
    auto name = kr.String();
    auto q = name ? kr.Bytes() : std::nullopt;
    if (!q || *name != curve || !kr.done()) return Malformed("ecdsa key");
    if (*alg != *key_type)
      return fail(fmt::format("signature algorithm {} does not match key", base::GoQuote(*alg)));
    WireReader rs(*sig);
    auto rr = rs.PositiveMpint();
    auto ss = rr ? rs.PositiveMpint() : std::nullopt;
    if (!ss || !rs.done()) return fail("malformed ecdsa signature");
    auto c = curve == "nistp256"   ? base::EcCurve::kP256
             : curve == "nistp384" ? base::EcCurve::kP384
                                   : base::EcCurve::kP521;
    return base::EcdsaVerify(c, *q, data, *rr, *ss);
  }
  if (*key_type == "ssh-rsa") {
    auto e = kr.PositiveMpint();
    auto n = e ? kr.PositiveMpint() : std::nullopt;
    if (!n || !kr.done()) return Malformed("rsa key");
    base::RsaHash hash;
    if (*alg == "rsa-sha2-256") {
      hash = base::RsaHash::kSha256;
    } else if (*alg == "rsa-sha2-512") {
      hash = base::RsaHash::kSha512;
    } else {
      return fail(fmt::format("signature algorithm {} is not accepted", base::GoQuote(*alg)));
    }
    return base::RsaPkcs1Verify(*n, *e, hash, data, *sig);
  }
  return fail(fmt::format("unsupported signature key type {}", base::GoQuote(*key_type)));
}

Result<void> verifyUserCert(const SshCertificate& cert, std::span<const uint8_t> ca_blob,
                            std::string_view login, uint64_t now) {
  if (cert.cert_type != kUserCert) {
    return fail(fmt::format("not a user cert (type={})", cert.cert_type));
  }
  if (cert.signature_key.empty()) return fail("cert has no signature key");
  if (!std::equal(cert.signature_key.begin(), cert.signature_key.end(), ca_blob.begin(),
                  ca_blob.end())) {
    return fail("cert signed by unrecognized authority");
  }
  std::span<const uint8_t> signed_part(cert.blob.data(), cert.signed_length);
  if (auto ok = VerifySignature(cert.signature_key, signed_part, cert.signature); !ok) {
    return fail(ok.error(), "cert signature verify");
  }
  if (cert.valid_before != kValidForever && now >= cert.valid_before) return fail("cert expired");
  if (now < cert.valid_after) return fail("cert not yet valid");
  if (cert.principals.size() != 1 || cert.principals[0] != login) {
    std::string list;
    for (const auto& p : cert.principals) list += (list.empty() ? "" : " ") + p;
    return fail(fmt::format("principal mismatch: cert=[{}] want={}", list, login));
  }
  if (!cert.critical_options.empty()) {
    return fail(
        fmt::format("cert has critical options: [{}]", fmt::join(cert.critical_options, " ")));
  }
  return {};
}

}  // namespace tavelo::ssh
