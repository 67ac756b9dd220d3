/*
 * Computes digests, MACs, derived keys, key pairs, signature checks and in-place AES-GCM over two
 * libraries. Hash and MAC calls return plain values and abort the process when the library fails,
 * while random draws, key work, HKDF, ciphers and verification hand the failure to the caller. The
 * Ed25519, ECDSA and RSA checks each build a key object from raw bytes and end in one shared
 * verify routine. Fetched algorithms are shared by the whole process and the SHA3 context by one
 * thread's calls; a hash stream or AES-GCM context carries its own state from call to call.
 */
#include "base/crypto/crypto.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <climits>
#include <string>

#include "base/crypto/openssl_error.h"
#include "base/crypto/openssl_ptr.h"
#include "base/text.h"

namespace tavelo::base {
namespace {

using Pkey = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtx = OpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using CipherCtx = OpenSslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

// Algorithms are fetched once per process; fetching is the slow part of every EVP call.
const EVP_MD* Sha256Md() {
  // A function-local static is initialised once even when threads race to the first call; the
  // fetched object is then kept until the process ends and no caller frees it.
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
  // The order is a contract with the wrappers that pass 0 to 3 as `which`: moving an entry would
  // silently change the algorithm they compute. The first call fetches all four, and the index is
  // not range-checked.
  static EVP_MD* const mds[] = {
      EVP_MD_fetch(nullptr, "SHA3-256", nullptr), EVP_MD_fetch(nullptr, "SHA3-512", nullptr),
      EVP_MD_fetch(nullptr, "SHAKE128", nullptr), EVP_MD_fetch(nullptr, "SHAKE256", nullptr)};
  return mds[which];
}

// OpenSSL takes mutable pointers in OSSL_PARAM even for inputs it only reads.
void* Mut(const void* p) { return const_cast<void*>(p); }

Result<Bytes32> RawPublic(EVP_PKEY* key) {
  Bytes32 pub;
  size_t len = pub.size();
  // `len` goes in as the buffer's capacity and comes back as the key's real size, so a key type
  // whose raw public key is not 32 bytes is refused instead of returned half filled.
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
  // `key` must start null: keygen then allocates the key itself, and the returned Pkey becomes its
  // owner.
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1)
    return OpenSslFail("generate key");
  return Pkey(key);
}

// One digest context per thread, reused by every SHA3 and SHAKE call.
EVP_MD_CTX* ThreadDigestContext() {
  thread_local OpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
  return ctx.get();
}

// `xof` has to agree with `which`: false for the two fixed-length digests, true for the two SHAKE
// forms. Initialising the shared context at the start discards whatever the thread's previous
// digest left in it.
void Sha3Digest(int which, ByteParts parts, std::span<uint8_t> out, bool xof) {
  EVP_MD_CTX* ctx = ThreadDigestContext();
  const EVP_MD* md = Sha3Md(which);
  // Only allocation failure or a missing algorithm can make these fail: not survivable.
  if (!ctx || !md || EVP_DigestInit_ex2(ctx, md, nullptr) != 1) std::abort();
  for (auto p : parts)
    if (EVP_DigestUpdate(ctx, p.data(), p.size()) != 1) std::abort();
  unsigned len = 0;
  // The SHAKE branch writes as many bytes as `out` holds. The fixed branch writes the digest's own
  // length, so `out` must match it: SHA3-256 sets `len` to 32, and any other span size aborts.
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
    // RAND_bytes takes an int count, so larger requests go in pieces: 3221225472 bytes become
    // 2147483647 and then 1073741825. If a later piece fails, the earlier ones are already
    // written, so `out` must not be used after an error. An empty span succeeds without a draw.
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

// A plain memset on memory about to die may be optimised away; OPENSSL_cleanse is made to survive
// that.
void SecureZero(std::span<uint8_t> bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // The size test comes first because CRYPTO_memcmp reads a.size() bytes from both sides. It also
  // returns at once, so only the contents are compared in constant time, not the lengths.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Bytes32 Sha256(ByteParts parts) {
  OpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
  Bytes32 out{};
  unsigned len = 0;
  // Only allocation failure can make these fail; that is not survivable anyway.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), Sha256Md(), nullptr) != 1) std::abort();
  for (auto p : parts)
    if (EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) std::abort();
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1) std::abort();
  return out;
}

std::string Sha256Hex(std::span<const uint8_t> data) { return HexEncode(Sha256({data})); }

// Defined here so that the header needs no OpenSSL type. The stream's constructor and destructor
// have to stay below this definition, since unique_ptr needs the complete type to delete it.
struct Sha256Stream::Ctx {
  OpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free> md{EVP_MD_CTX_new()};
};

// The digest is started here, so Update can follow directly, and finishing without any Update
// gives the digest of empty input.
Sha256Stream::Sha256Stream() : ctx_(std::make_unique<Ctx>()) {
  if (!ctx_->md || EVP_DigestInit_ex(ctx_->md.get(), Sha256Md(), nullptr) != 1) std::abort();
}

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::Update(std::span<const uint8_t> data) {
  if (EVP_DigestUpdate(ctx_->md.get(), data.data(), data.size()) != 1) std::abort();
}

std::string Sha256Stream::FinishHex() {
  Bytes32 digest{};
  unsigned len = 0;
  // Finalising ends the digest and nothing starts it again, so one stream gives one result.
  if (EVP_DigestFinal_ex(ctx_->md.get(), digest.data(), &len) != 1) std::abort();
  return HexEncode(digest);
}

// The fixed span sizes of the first two wrappers, 32 and 64, are what satisfies the length check
// in Sha3Digest; the SHAKE wrappers accept any length.
void Sha3_256(ByteParts parts, std::span<uint8_t, 32> out) { Sha3Digest(0, parts, out, false); }
void Sha3_512(ByteParts parts, std::span<uint8_t, 64> out) { Sha3Digest(1, parts, out, false); }
void Shake128(ByteParts parts, std::span<uint8_t> out) { Sha3Digest(2, parts, out, true); }
void Shake256(ByteParts parts, std::span<uint8_t> out) { Sha3Digest(3, parts, out, true); }

Bytes32 HmacSha256(std::span<const uint8_t> key, ByteParts parts) {
  OpenSslPtr<EVP_MAC_CTX, EVP_MAC_CTX_free> ctx(EVP_MAC_CTX_new(HmacAlg()));
  char digest[] = "SHA256";
  // The length 0 tells OpenSSL to measure the text itself. The parameter refers to `digest` rather
  // than copying it, so the array must live until EVP_MAC_init has read it.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // An empty key is a valid HMAC key (it pads to zeros), but OpenSSL wants a pointer.
  static const uint8_t kNoKey[1] = {0};
  // Only the pointer is replaced: the size passed on is still 0, so the placeholder byte is not
  // part of the key. A null pointer would mean "keep the key set earlier", and a new context has
  // none.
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
  // HKDF numbers its 32-byte output blocks with one byte, starting at 1, which caps the output at
  // 255 * 32 = 8160 bytes.
  if (out.empty() || out.size() > 255 * 32) return fail("hkdf: invalid output length");
  OpenSslPtr<EVP_KDF_CTX, EVP_KDF_CTX_free> ctx(EVP_KDF_CTX_new(HkdfAlg()));
  if (!ctx) return OpenSslFail("hkdf");
  char digest[] = "SHA256";
  static const uint8_t kEmpty[1] = {0};
  // Five slots cover the fullest case: digest, key, salt, info and the end marker. With no salt
  // and no info only three are used, so the marker goes at `n`, not at a fixed index. No mode is
  // set, which leaves HKDF at its default of extract followed by expand.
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

// Declaring this destructor suppresses the implicit move, so returning a pair copies it, and each
// copy wipes its own key when it dies, including on the error paths of X25519Generate.
X25519KeyPair::~X25519KeyPair() { SecureZero(private_key); }

Result<X25519KeyPair> X25519Generate(RandomSource& random) {
  X25519KeyPair kp;
  // Any 32 bytes serve as an X25519 private key, because the scalar multiplication fixes the
  // required bits itself; hence no check or retry after the draw.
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
  // The private key goes into the context and the peer's is set after init, the order OpenSSL
  // requires. `len` must still be 32 afterwards, or the secret would be only partly written.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1 || len != secret.size())
    return OpenSslFail("x25519 shared secret");
  // A low-order peer point gives the all-zero secret (RFC 7748, section 6.1).
  static const Bytes32 kZero{};
  // The secret is key material, so the comparison must not reveal through its timing how many
  // leading bytes matched.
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
  // Wipes the intermediate copy only. Ed25519KeyPair has no wiping destructor, unlike the X25519
  // pair, so the seed inside `kp` stays in memory until its holder clears it.
  SecureZero(*priv);
  return kp;
}

// AES-GCM runs on GnuTLS's AEAD: OpenSSL 3.0 looks up provider parameters on every call
// (the nonce's length, the tag), which cost a third of a packet's seal at 1280 bytes.
// One keyed handle; a call passes only the nonce.
struct Aes256GcmContext::State {
  // Null until the first successful Rekey, so destroying a context whose creation failed releases
  // nothing.
  gnutls_aead_cipher_hd_t h = nullptr;
  ~State() {
    if (h) gnutls_aead_cipher_deinit(h);
  }
};

Aes256GcmContext::Aes256GcmContext(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The special members are defined where State is complete. A moved-from context has no State, so
// it may only be assigned to or destroyed: Rekey, Seal and Open all dereference it.
Aes256GcmContext::Aes256GcmContext(Aes256GcmContext&&) noexcept = default;
Aes256GcmContext& Aes256GcmContext::operator=(Aes256GcmContext&&) noexcept = default;
Aes256GcmContext::~Aes256GcmContext() = default;

Result<Aes256GcmContext> Aes256GcmContext::Create(std::span<const uint8_t, kKeySize> key) {
  auto state = std::make_unique<State>();
  Aes256GcmContext ctx(std::move(state));
  // Creation and key replacement share one path: the context starts with an empty State and Rekey
  // installs the first handle.
  if (auto r = ctx.Rekey(key); !r) return std::unexpected(r.error());
  return ctx;
}

Result<void> Aes256GcmContext::Rekey(std::span<const uint8_t, kKeySize> key) {
  gnutls_datum_t k{const_cast<uint8_t*>(key.data()), unsigned(key.size())};
  gnutls_aead_cipher_hd_t h = nullptr;
  // The new handle is built before the old one is released, so a failed Rekey leaves the context
  // working with its previous key.
  if (gnutls_aead_cipher_init(&h, GNUTLS_CIPHER_AES_256_GCM, &k) < 0) return fail("aes-gcm key");
  if (state_->h) gnutls_aead_cipher_deinit(state_->h);
  state_->h = h;
  return {};
}

// The context keeps no nonce counter, so the caller must never repeat a nonce under one key; with
// GCM a repeat breaks both secrecy and authentication. The ciphertext has the same length as
// `data`, and the tag is kept apart.
Result<void> Aes256GcmContext::Seal(std::span<const uint8_t, kNonceSize> nonce,
                                    std::span<uint8_t> data, std::span<uint8_t, kTagSize> tag,
                                    std::span<const uint8_t> aad) {
  giovec_t a{const_cast<uint8_t*>(aad.data()), aad.size()};
  giovec_t d{data.data(), data.size()};
  size_t tag_size = kTagSize;
  // Empty associated data or payload is passed as zero vectors instead of one vector with a
  // possibly null pointer. With both empty the call still produces a tag.
  if (gnutls_aead_cipher_encryptv2(state_->h, nonce.data(), nonce.size(), &a, aad.empty() ? 0 : 1,
                                   &d, data.empty() ? 0 : 1, tag.data(), &tag_size) < 0)
    return fail("aes-gcm seal");
  return {};
}

Result<void> Aes256GcmContext::Open(std::span<const uint8_t, kNonceSize> nonce,
                                    std::span<uint8_t> data, std::span<const uint8_t, kTagSize> tag,
                                    std::span<const uint8_t> aad) {
  giovec_t a{const_cast<uint8_t*>(aad.data()), aad.size()};
  giovec_t d{data.data(), data.size()};
  // Any negative result is reported as an authentication failure, whatever the library's reason.
  // The nonce, the associated data and the tag must all be those of the Seal call, or the tag does
  // not verify.
  if (gnutls_aead_cipher_decryptv2(state_->h, nonce.data(), nonce.size(), &a, aad.empty() ? 0 : 1,
                                   &d, data.empty() ? 0 : 1, Mut(tag.data()), kTagSize) < 0)
    return fail("cipher: message authentication failed");
  return {};
}

Result<Ed25519KeyPair> Ed25519KeyPairFromPrivatePem(std::string_view pem) {
  // The memory BIO reads straight from `pem` without copying, so the text must stay alive until
  // the key has been parsed.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return OpenSslFail("read private key");
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return OpenSslFail("read private key");
  // The PEM reader accepts private keys of other algorithms too. X25519 also has 32-byte raw keys,
  // so without this test one would pass RawPrivate and be taken for a signing seed.
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return fail("not an ed25519 private key");
  auto priv = RawPrivate(key.get());
  if (!priv) return std::unexpected(priv.error());
  auto pub = RawPublic(key.get());
  if (!pub) return std::unexpected(pub.error());
  Ed25519KeyPair kp{*priv, *pub};
  SecureZero(*priv);
  return kp;
}

Result<std::vector<uint8_t>> Ed25519PrivateKeyPkcs8(std::span<const uint8_t, 32> private_seed) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, private_seed.data(),
                                        private_seed.size()));
  if (!key) return OpenSslFail("ed25519 private key");
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
      EVP_PKEY2PKCS8(key.get()), PKCS8_PRIV_KEY_INFO_free);
  if (!info) return OpenSslFail("pkcs8 encode");
  unsigned char* der = nullptr;
  // Because `der` is null, the encoder allocates the buffer and points `der` at it; the caller of
  // the encoder then has to free it.
  int len = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
  if (len <= 0) return OpenSslFail("pkcs8 encode");
  std::vector<uint8_t> out(der, der + len);
  // The encoding contains the seed, so the library's buffer is cleared as it is freed. The
  // returned vector still holds the seed and is the caller's to wipe.
  OPENSSL_clear_free(der, static_cast<size_t>(len));
  return out;
}

namespace {

struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// A public key from OpenSSL parameters ("EC" or "RSA").
Result<Pkey> PublicKeyFromParams(const char* type, OSSL_PARAM* params) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* raw = nullptr;
  // EVP_PKEY_PUBLIC_KEY restricts the import to the public part. `raw` gets its owner only after
  // success.
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) <= 0) {
    return OpenSslFail("public key");
  }
  return Pkey(raw);
}

// Verifies `sig` over `message` with `key`; `md` null for Ed25519 (one-shot).
Result<void> DigestVerify(EVP_PKEY* key, const EVP_MD* md, std::span<const uint8_t> message,
                          std::span<const uint8_t> sig) {
  OpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), nullptr, md ? EVP_MD_get0_name(md) : nullptr,
                                      nullptr, nullptr, key, nullptr) <= 0) {
    return OpenSslFail("verify init");
  }
  // One means valid, zero a mismatch, and a negative value an error such as a malformed signature.
  // Callers see the same "signature mismatch" for both failures.
  int rc = EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size());
  // A failed check can leave entries on the thread's OpenSSL error queue; left there, they could
  // be mistaken for the cause of a later, unrelated failure.
  ERR_clear_error();
  if (rc != 1) return fail("signature mismatch");
  return {};
}

}  // namespace

Result<void> Ed25519Verify(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                           std::span<const uint8_t> signature) {
  // The spans have no fixed size, so lengths are checked here, giving a wrong length its own
  // message instead of a mismatch.
  if (public_key.size() != 32) return fail("ed25519 public key must be 32 bytes");
  if (signature.size() != 64) return fail("ed25519 signature must be 64 bytes");
  Pkey key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) return OpenSslFail("ed25519 public key");
  return DigestVerify(key.get(), nullptr, message, signature);
}

Result<void> EcdsaVerify(EcCurve curve, std::span<const uint8_t> point,
                         std::span<const uint8_t> message, std::span<const uint8_t> r,
                         std::span<const uint8_t> s) {
  const char* group = curve == EcCurve::kP256   ? "P-256"
                      : curve == EcCurve::kP384 ? "P-384"
                                                : "P-521";
  // The hash follows from the curve and is not chosen by the caller, so this selection and the one
  // for `group` must stay in step.
  const char* md = curve == EcCurve::kP256   ? "SHA256"
                   : curve == EcCurve::kP384 ? "SHA384"
                                             : "SHA512";
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  // The builder keeps references to `group` and `point` until OSSL_PARAM_BLD_to_param copies them
  // into the finished array.
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                        point.size())) {
    return OpenSslFail("ecdsa params");
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return OpenSslFail("ecdsa params");
  auto key = PublicKeyFromParams("EC", params.get());
  if (!key) return std::unexpected(key.error());
  // The DER signature OpenSSL verifies, from the two integers SSH sends.
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(ECDSA_SIG_new(), ECDSA_SIG_free);
  // Leading zero bytes do not change the number, and an empty span reads as zero, which is not a
  // valid signature value and fails verification.
  Bn br(BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr));
  Bn bs(BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr));
  if (!sig || !br || !bs || ECDSA_SIG_set0(sig.get(), br.get(), bs.get()) != 1) {
    return OpenSslFail("ecdsa signature");
  }
  // ECDSA_SIG_set0 took ownership when it succeeded, so both are released here to prevent a double
  // free. When it fails they still belong to `br` and `bs`, which is why the release comes after
  // the check.
  br.release();
  bs.release();
  unsigned char* der = nullptr;
  // DER integers are signed, so the encoder adds a zero byte where the top bit is set: a 32-byte
  // `r` starting with 0x80 takes 33 bytes of content. Joining the raw bytes by hand would miss
  // this.
  int len = i2d_ECDSA_SIG(sig.get(), &der);
  if (len <= 0) return OpenSslFail("ecdsa signature");
  std::vector<uint8_t> der_sig(der, der + len);
  OPENSSL_free(der);
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> digest(EVP_MD_fetch(nullptr, md, nullptr),
                                                         EVP_MD_free);
  if (!digest) return OpenSslFail("ecdsa digest");
  return DigestVerify(key->get(), digest.get(), message, der_sig);
}

Result<void> RsaPkcs1Verify(std::span<const uint8_t> modulus, std::span<const uint8_t> exponent,
                            RsaHash hash, std::span<const uint8_t> message,
                            std::span<const uint8_t> signature) {
  Bn n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
  Bn e(BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr));
  if (!n || !e) return OpenSslFail("rsa key");
  // Short moduli are forgeable; OpenSSH refuses them below 1024 bits too.
  if (BN_num_bits(n.get()) < 1024 || BN_num_bits(n.get()) > 16384) {
    return fail("rsa key size out of range");
  }
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get())) {
    return OpenSslFail("rsa params");
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return OpenSslFail("rsa params");
  auto key = PublicKeyFromParams("RSA", params.get());
  if (!key) return std::unexpected(key.error());
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> digest(
      EVP_MD_fetch(nullptr, hash == RsaHash::kSha256 ? "SHA256" : "SHA512", nullptr), EVP_MD_free);
  if (!digest) return OpenSslFail("rsa digest");
  // No padding mode is set on the way, so OpenSSL's default for RSA keys applies, which is PKCS #1
  // v1.5. A signature of the wrong length comes back as a mismatch.
  return DigestVerify(key->get(), digest.get(), message, signature);
}

}  // namespace tavelo::base
