#include "base/crypto/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <climits>
#include <string>

namespace tavelo::base {
namespace {

// The first queued OpenSSL error as text, or `what` alone; the queue is cleared either way
// so that a later failure does not report a stale cause.
std::unexpected<Error> OpenSslFail(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fail(std::string(what));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return fail(std::string(what) + ": " + buf);
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Algorithms are fetched once per process; fetching is the slow part of every EVP call.
const EVP_MD* Sha256Md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}
EVP_MAC* HmacAlg() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}
EVP_KDF* HkdfAlg() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}
// SHA3-256, SHA3-512, SHAKE128, SHAKE256.
const EVP_MD* Sha3Md(int which) {
  static EVP_MD* const mds[] = {
      EVP_MD_fetch(nullptr, "SHA3-256", nullptr), EVP_MD_fetch(nullptr, "SHA3-512", nullptr),
      EVP_MD_fetch(nullptr, "SHAKE128", nullptr), EVP_MD_fetch(nullptr, "SHAKE256", nullptr)};
  return mds[which];
}
const EVP_CIPHER* Aes256Gcm() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return c;
}

// OpenSSL takes mutable pointers in OSSL_PARAM even for inputs it only reads.
void* Mut(const void* p) { return const_cast<void*>(p); }

Result<Bytes32> RawPublic(EVP_PKEY* key) {
  Bytes32 pub;
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key, pub.data(), &len) != 1 || len != pub.size())
    return OpenSslFail("read public key");
  return pub;
}

Result<Bytes32> RawPrivate(EVP_PKEY* key) {
  Bytes32 priv;
  size_t len = priv.size();
  if (EVP_PKEY_get_raw_private_key(key, priv.data(), &len) != 1 || len != priv.size())
    return OpenSslFail("read private key");
  return priv;
}

Result<Pkey> Generate(int type) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(type, nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1)
    return OpenSslFail("generate key");
  return Pkey(key);
}

// One digest context per thread, reused by every SHA3 and SHAKE call.
EVP_MD_CTX* ThreadDigestContext() {
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  return ctx.get();
}

void Sha3Digest(int which, ByteParts parts, std::span<uint8_t> out, bool xof) {
  EVP_MD_CTX* ctx = ThreadDigestContext();
  const EVP_MD* md = Sha3Md(which);
  // Only allocation failure or a missing algorithm can make these fail: not survivable.
  if (!ctx || !md || EVP_DigestInit_ex2(ctx, md, nullptr) != 1) std::abort();
  for (auto p : parts)
    if (EVP_DigestUpdate(ctx, p.data(), p.size()) != 1) std::abort();
  unsigned len = 0;
  bool ok = xof ? EVP_DigestFinalXOF(ctx, out.data(), out.size()) == 1
                : EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 && len == out.size();
  if (!ok) std::abort();
}

class SystemRandomSource final : public RandomSource {
 public:
  Result<void> Fill(std::span<uint8_t> out) override { return RandomBytes(out); }
};

}  // namespace

Result<void> RandomBytes(std::span<uint8_t> out) {
  while (!out.empty()) {
    size_t n = std::min<size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) return OpenSslFail("random");
    out = out.subspan(n);
  }
  return {};
}

RandomSource& SystemRandom() {
  static SystemRandomSource source;
  return source;
}

void SecureZero(std::span<uint8_t> bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Bytes32 Sha256(ByteParts parts) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  Bytes32 out{};
  unsigned len = 0;
  // Only allocation failure can make these fail; that is not survivable anyway.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), Sha256Md(), nullptr) != 1) std::abort();
  for (auto p : parts)
    if (EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) std::abort();
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1) std::abort();
  return out;
}

std::string Sha256Hex(std::span<const uint8_t> data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : Sha256({data})) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

void Sha3_256(ByteParts parts, std::span<uint8_t, 32> out) { Sha3Digest(0, parts, out, false); }
void Sha3_512(ByteParts parts, std::span<uint8_t, 64> out) { Sha3Digest(1, parts, out, false); }
void Shake128(ByteParts parts, std::span<uint8_t> out) { Sha3Digest(2, parts, out, true); }
void Shake256(ByteParts parts, std::span<uint8_t> out) { Sha3Digest(3, parts, out, true); }

Bytes32 HmacSha256(std::span<const uint8_t> key, ByteParts parts) {
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(HmacAlg()));
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // An empty key is a valid HMAC key (it pads to zeros), but OpenSSL wants a pointer.
  static const uint8_t kNoKey[1] = {0};
  const uint8_t* k = key.empty() ? kNoKey : key.data();
  if (!ctx || EVP_MAC_init(ctx.get(), k, key.size(), params) != 1) std::abort();
  for (auto p : parts)
    if (EVP_MAC_update(ctx.get(), p.data(), p.size()) != 1) std::abort();
  Bytes32 out{};
  size_t len = 0;
  if (EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1) std::abort();
  return out;
}

Result<void> HkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                        std::span<const uint8_t> info, std::span<uint8_t> out) {
  if (out.empty() || out.size() > 255 * 32) return fail("hkdf: invalid output length");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(HkdfAlg()));
  if (!ctx) return OpenSslFail("hkdf");
  char digest[] = "SHA256";
  static const uint8_t kEmpty[1] = {0};
  OSSL_PARAM params[5];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, Mut(ikm.empty() ? kEmpty : ikm.data()), ikm.size());
  if (!salt.empty())
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, Mut(salt.data()), salt.size());
  if (!info.empty())
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, Mut(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return OpenSslFail("hkdf");
  return {};
}

X25519KeyPair::~X25519KeyPair() { SecureZero(private_key); }

Result<X25519KeyPair> X25519Generate(RandomSource& random) {
  X25519KeyPair kp;
  if (auto r = random.Fill(kp.private_key); !r) return std::unexpected(r.error());
  auto pub = X25519PublicFromPrivate(kp.private_key);
  if (!pub) return std::unexpected(pub.error());
  kp.public_key = *pub;
  return kp;
}

Result<Bytes32> X25519PublicFromPrivate(std::span<const uint8_t, 32> private_key) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                        private_key.size()));
  if (!key) return OpenSslFail("x25519 private key");
  return RawPublic(key.get());
}

Result<Bytes32> X25519SharedSecret(std::span<const uint8_t, 32> private_key,
                                   std::span<const uint8_t, 32> peer_public_key) {
  Pkey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                         private_key.size()));
  if (!priv) return OpenSslFail("x25519 private key");
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public_key.data(),
                                        peer_public_key.size()));
  if (!peer) return OpenSslFail("x25519 public key");
  PkeyCtx ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  Bytes32 secret{};
  size_t len = secret.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1 || len != secret.size())
    return OpenSslFail("x25519 shared secret");
  // A low-order peer point gives the all-zero secret (RFC 7748, section 6.1).
  static const Bytes32 kZero{};
  if (ConstantTimeEqual(secret, kZero)) return fail("x25519 shared secret: low-order point");
  return secret;
}

Result<Ed25519KeyPair> Ed25519Generate() {
  auto key = Generate(EVP_PKEY_ED25519);
  if (!key) return std::unexpected(key.error());
  auto priv = RawPrivate(key->get());
  if (!priv) return std::unexpected(priv.error());
  auto pub = RawPublic(key->get());
  if (!pub) return std::unexpected(pub.error());
  Ed25519KeyPair kp{*priv, *pub};
  SecureZero(*priv);
  return kp;
}

// Separate contexts per direction, each keyed once; a call only sets the nonce.
struct Aes256GcmContext::State {
  CipherCtx enc{EVP_CIPHER_CTX_new()};
  CipherCtx dec{EVP_CIPHER_CTX_new()};
};

Aes256GcmContext::Aes256GcmContext(std::unique_ptr<State> state) : state_(std::move(state)) {}
Aes256GcmContext::Aes256GcmContext(Aes256GcmContext&&) noexcept = default;
Aes256GcmContext& Aes256GcmContext::operator=(Aes256GcmContext&&) noexcept = default;
Aes256GcmContext::~Aes256GcmContext() = default;

Result<Aes256GcmContext> Aes256GcmContext::Create(std::span<const uint8_t, kKeySize> key) {
  auto state = std::make_unique<State>();
  if (!state->enc || !state->dec) return OpenSslFail("aes-gcm context");
  Aes256GcmContext ctx(std::move(state));
  if (auto r = ctx.Rekey(key); !r) return std::unexpected(r.error());
  return ctx;
}

Result<void> Aes256GcmContext::Rekey(std::span<const uint8_t, kKeySize> key) {
  if (EVP_EncryptInit_ex2(state_->enc.get(), Aes256Gcm(), key.data(), nullptr, nullptr) != 1 ||
      EVP_DecryptInit_ex2(state_->dec.get(), Aes256Gcm(), key.data(), nullptr, nullptr) != 1)
    return OpenSslFail("aes-gcm key");
  return {};
}

Result<void> Aes256GcmContext::Seal(std::span<const uint8_t, kNonceSize> nonce,
                                    std::span<uint8_t> data, std::span<uint8_t, kTagSize> tag,
                                    std::span<const uint8_t> aad) {
  EVP_CIPHER_CTX* c = state_->enc.get();
  int len = 0;
  if (data.size() > INT_MAX || aad.size() > INT_MAX) return fail("aes-gcm: input too large");
  if (EVP_EncryptInit_ex2(c, nullptr, nullptr, nonce.data(), nullptr) != 1)
    return OpenSslFail("aes-gcm seal");
  if (!aad.empty() && EVP_EncryptUpdate(c, nullptr, &len, aad.data(), int(aad.size())) != 1)
    return OpenSslFail("aes-gcm seal");
  if (!data.empty() && EVP_EncryptUpdate(c, data.data(), &len, data.data(), int(data.size())) != 1)
    return OpenSslFail("aes-gcm seal");
  if (EVP_EncryptFinal_ex(c, nullptr, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, int(kTagSize), tag.data()) != 1)
    return OpenSslFail("aes-gcm seal");
  return {};
}

Result<void> Aes256GcmContext::Open(std::span<const uint8_t, kNonceSize> nonce,
                                    std::span<uint8_t> data, std::span<const uint8_t, kTagSize> tag,
                                    std::span<const uint8_t> aad) {
  EVP_CIPHER_CTX* c = state_->dec.get();
  int len = 0;
  if (data.size() > INT_MAX || aad.size() > INT_MAX) return fail("aes-gcm: input too large");
  if (EVP_DecryptInit_ex2(c, nullptr, nullptr, nonce.data(), nullptr) != 1)
    return OpenSslFail("aes-gcm open");
  if (!aad.empty() && EVP_DecryptUpdate(c, nullptr, &len, aad.data(), int(aad.size())) != 1)
    return OpenSslFail("aes-gcm open");
  if (!data.empty() && EVP_DecryptUpdate(c, data.data(), &len, data.data(), int(data.size())) != 1)
    return OpenSslFail("aes-gcm open");
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, int(kTagSize), Mut(tag.data())) != 1)
    return OpenSslFail("aes-gcm open");
  if (EVP_DecryptFinal_ex(c, nullptr, &len) != 1) {
    ERR_clear_error();
    return fail("cipher: message authentication failed");
  }
  return {};
}

}  // namespace tavelo::base
