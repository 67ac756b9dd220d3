/*
 * Wraps one OpenSSL P-256 private key in a State that the header only declares, so OpenSSL types
 * stay in this source. Generate and FromPem hand out an object only once State holds a key, and
 * the const methods rely on that without checking for null. A moved-from object has no State left
 * and may only be assigned to or destroyed.
 */
#include "base/crypto/ec_key.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <vector>

#include "base/crypto/openssl_error.h"
#include "base/crypto/openssl_ptr.h"

namespace tavelo::base {

namespace {

using BioPtr = OpenSslPtr<BIO, BIO_free_all>;
using MdCtxPtr = OpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using SigPtr = OpenSslPtr<ECDSA_SIG, ECDSA_SIG_free>;
using BnPtr = OpenSslPtr<BIGNUM, BN_free>;

// With raw null, OpenSSL allocates the number and bn takes ownership of it. The padded write keeps
// the width fixed: a coordinate that needs only 31 bytes comes out as 00 followed by those 31.
Bytes32 Coordinate(EVP_PKEY* key, const char* param) {
  Bytes32 out{};
  BIGNUM* raw = nullptr;
  EVP_PKEY_get_bn_param(key, param, &raw);
  BnPtr bn(raw);
  if (bn) BN_bn2binpad(bn.get(), out.data(), int(out.size()));
  return out;
}

// The type test comes first, so an RSA key is turned away before its group is asked for. OpenSSL
// reports the curve P-256 under the name prime256v1.
bool IsP256(EVP_PKEY* key) {
  char group[64] = {};
  size_t len = 0;
  return EVP_PKEY_is_a(key, "EC") &&
         EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                        &len) == 1 &&
         std::string_view(group, len) == "prime256v1";
}

}  // namespace

// EVP_PKEY_free accepts null, so an early return may destroy a State whose key was never set.
struct EcP256Key::State {
  EVP_PKEY* key = nullptr;
  ~State() { EVP_PKEY_free(key); }
};

EcP256Key::EcP256Key(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The moves and the destructor are defaulted here because unique_ptr needs the complete State to
// delete it.
EcP256Key::EcP256Key(EcP256Key&&) noexcept = default;
EcP256Key& EcP256Key::operator=(EcP256Key&&) noexcept = default;
EcP256Key::~EcP256Key() = default;

Result<EcP256Key> EcP256Key::Generate() {
  auto state = std::make_unique<State>();
  state->key = EVP_EC_gen("P-256");
  if (state->key == nullptr) return OpenSslFail("generate p-256 key");
  return EcP256Key(std::move(state));
}

Result<EcP256Key> EcP256Key::FromPem(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
  if (!bio) return fail("parse private key: out of memory");
  // An encrypted key is refused rather than prompting for a passphrase.
  auto no_passphrase = [](char*, int, int, void*) { return 0; };
  auto state = std::make_unique<State>();
  state->key = PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr);
  if (state->key == nullptr) return OpenSslFail("parse private key");
  if (!IsP256(state->key)) return fail("parse private key: not a P-256 key");
  return EcP256Key(std::move(state));
}

std::string EcP256Key::ToPem() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // A null cipher writes the key unencrypted, which leaves the password arguments unused.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), state_->key, nullptr, nullptr, 0, nullptr,
                                       nullptr) != 1) {
    std::abort();  // only allocation fails here
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // The pointer leads into the BIO's own buffer, so the text is copied before bio is freed.
  return std::string(data, size_t(n));
}

Bytes32 EcP256Key::PublicX() const { return Coordinate(state_->key, OSSL_PKEY_PARAM_EC_PUB_X); }
Bytes32 EcP256Key::PublicY() const { return Coordinate(state_->key, OSSL_PKEY_PARAM_EC_PUB_Y); }

Result<std::array<uint8_t, 64>> EcP256Key::SignEs256(std::span<const uint8_t> message) const {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  size_t len = 0;
  // The call with a null output only asks for the largest size the signature can have. The second
  // call writes it and lowers len to the real size, so a 70-byte signature may sit in a 72-byte
  // buffer; the parser must therefore be given len, not der.size().
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, state_->key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()) != 1)
    return OpenSslFail("sign");
  std::vector<uint8_t> der(len);
  if (EVP_DigestSign(ctx.get(), der.data(), &len, message.data(), message.size()) != 1)
    return OpenSslFail("sign");
  const uint8_t* p = der.data();
  SigPtr sig(d2i_ECDSA_SIG(nullptr, &p, long(len)));
  if (!sig) return OpenSslFail("sign");
  std::array<uint8_t, 64> raw{};
  // DER integers vary in length, so both are padded to 32 bytes, with s at offset 32. The numbers
  // still belong to sig.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + 32, 32);
  return raw;
}

}  // namespace tavelo::base
