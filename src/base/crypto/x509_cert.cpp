/*
 * Reads certificates into plain C++ values and builds the two signed objects ACME needs, a
 * certificate request and a challenge certificate. PEM input passes through DecodePemBlock to
 * FromDer, which copies each field out while the OpenSSL object is alive, so an X509Certificate
 * holds no OpenSSL memory. The two builders share ReadPrivateKey and the name helpers, fill in
 * their object and sign it last. CheckKeyMatchesCertificate parses a certificate directly, because
 * it needs the live public key.
 */
#include "base/crypto/x509_cert.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

#include "base/crypto/openssl_error.h"
#include "base/crypto/openssl_ptr.h"
#include "base/crypto/pem.h"
#include "base/file.h"

namespace tavelo::base {

namespace {

using X509Ptr = OpenSslPtr<X509, X509_free>;
using PkeyPtr = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using BioPtr = OpenSslPtr<BIO, BIO_free_all>;

// timegm reads the fields as UTC, whatever time zone the process runs in.
std::optional<std::chrono::sys_seconds> ToSeconds(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  return std::chrono::sys_seconds(std::chrono::seconds(timegm(&tm)));
}

// This return type has no empty state, so a missing or unreadable time comes back as the clock's
// epoch.
std::chrono::system_clock::time_point ToTimePoint(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::optional<std::vector<uint8_t>> OctetBytes(const ASN1_OCTET_STRING* s) {
  if (s == nullptr) return std::nullopt;
  return std::vector<uint8_t>(s->data, s->data + s->length);
}

// Follows OpenSSL's i2d convention: a null output returns only the length, and the second call
// writes the bytes and advances the pointer it is given. That is why p is a separate variable. A
// null value or a failed length query gives an empty vector.
template <typename T, int (*I2D)(const T*, unsigned char**)>
std::vector<uint8_t> ToDer(const T* v) {
  std::vector<uint8_t> out;
  if (v == nullptr) return out;
  int n = I2D(v, nullptr);
  if (n <= 0) return out;
  out.resize(size_t(n));
  unsigned char* p = out.data();
  I2D(v, &p);
  return out;
}

// The wrappers give ToDer functions of exactly the pointer type its template parameter asks for.
int NameToDer(const X509_NAME* n, unsigned char** out) { return i2d_X509_NAME(n, out); }
int PubkeyToDer(const X509_PUBKEY* k, unsigned char** out) { return i2d_X509_PUBKEY(k, out); }

using X509ReqPtr = OpenSslPtr<X509_REQ, X509_REQ_free>;
using ExtPtr = OpenSslPtr<X509_EXTENSION, X509_EXTENSION_free>;
using OctetsPtr = OpenSslPtr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using ObjectPtr = OpenSslPtr<ASN1_OBJECT, ASN1_OBJECT_free>;

// The private key of a PEM text; an encrypted key is refused rather than prompting.
Result<PkeyPtr> ReadPrivateKey(std::string_view key_pem) {
  BioPtr bio(BIO_new_mem_buf(key_pem.data(), int(key_pem.size())));
  if (!bio) return fail("parse private key: out of memory");
  auto no_passphrase = [](char*, int, int, void*) { return 0; };
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr));
  if (!key) return fail("parse private key: " + TakeOpenSslError("no private key found"));
  return key;
}

// "CN=<host>" as a name entry.
bool AddCommonName(X509_NAME* name, std::string_view host) {
  // The length is passed along, so host needs no terminating NUL. The -1 and 0 append the entry as
  // a new component at the end of the name.
  return X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(host.data()),
                                    int(host.size()), -1, 0) == 1;
}

// A subjectAltName extension with the one DNS name `host`.
ExtPtr DnsNameExtension(X509V3_CTX* ctx, std::string_view host) {
  std::string value = "DNS:" + std::string(host);
  return ExtPtr(X509V3_EXT_conf_nid(nullptr, ctx, NID_subject_alt_name, value.c_str()));
}

}  // namespace

Result<X509Certificate> X509Certificate::FromDer(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  X509Ptr x(d2i_X509(nullptr, &p, long(der.size())));
  if (!x) return fail(TakeOpenSslError("malformed certificate"));
  // d2i_X509 leaves p just past what it parsed. With a 900-byte certificate in a 905-byte input, p
  // stops at 900 and the input is refused.
  if (p != der.data() + der.size()) return fail("trailing data after certificate");
  X509Certificate c;
  // The input bytes are kept as they came, so ToPem reproduces the certificate without encoding it
  // again.
  c.der_.assign(der.begin(), der.end());
  // The get0 calls lend pointers into x, so OctetBytes has to copy before x is freed.
  c.ski_ = OctetBytes(X509_get0_subject_key_id(x.get()));
  c.aki_ = OctetBytes(X509_get0_authority_key_id(x.get()));
  c.not_before_ = ToTimePoint(X509_get0_notBefore(x.get()));
  c.not_after_ = ToTimePoint(X509_get0_notAfter(x.get()));
  c.not_after_seconds_ = ToSeconds(X509_get0_notAfter(x.get()));
  c.issuer_der_ = ToDer<X509_NAME, NameToDer>(X509_get_issuer_name(x.get()));
  c.subject_der_ = ToDer<X509_NAME, NameToDer>(X509_get_subject_name(x.get()));
  c.spki_der_ = ToDer<X509_PUBKEY, PubkeyToDer>(X509_get_X509_PUBKEY(x.get()));
  // Only the basic constraints extension with CA:TRUE counts (not the v1 or key-usage forms
  // X509_check_ca also accepts).
  c.is_ca_ = (X509_get_extension_flags(x.get()) & EXFLAG_BCONS) != 0 &&
             (X509_get_extension_flags(x.get()) & EXFLAG_CA) != 0;
  // The decoded list is a new object owned here and freed below; it is null when the certificate
  // has no such extension.
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(x.get(), NID_subject_alt_name, nullptr, nullptr));
  if (names) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
      // Other kinds of name, such as IP addresses and e-mail addresses, are left out.
      if (n->type != GEN_DNS) continue;
      const ASN1_IA5STRING* s = n->d.dNSName;
      // The length comes from the ASN.1 string, which is not read as a C string.
      c.dns_names_.emplace_back(reinterpret_cast<const char*>(s->data), size_t(s->length));
    }
    GENERAL_NAMES_free(names);
  }
  // Reading optional fields can queue errors even though the parse succeeded; they are dropped so
  // that a later failure does not report them.
  ERR_clear_error();
  return c;
}

std::string X509Certificate::ToPem() const { return EncodePemBlock("CERTIFICATE", der_); }

std::vector<X509Certificate> ParsePemCertificatesLenient(std::string_view pem) {
  std::vector<X509Certificate> out;
  // Each call shortens the local view pem, and nullopt ends the loop. A certificate block that
  // does not parse is left out without an error.
  while (auto block = DecodePemBlock(pem)) {
    if (block->type != "CERTIFICATE") continue;
    if (auto cert = X509Certificate::FromDer(block->bytes)) out.push_back(std::move(*cert));
  }
  return out;
}

Result<X509Certificate> FirstPemCertificate(std::string_view pem) {
  auto block = DecodePemBlock(pem);
  if (!block) return fail("no PEM block found");
  if (block->type != "CERTIFICATE") return fail("first PEM block is " + block->type);
  return X509Certificate::FromDer(block->bytes);
}

Result<X509Certificate> ReadFirstCertificateFile(const std::filesystem::path& path) {
  auto text = ReadFile(path);
  // The error is passed on whole, so callers can still test for kFileNotFound.
  if (!text) return std::unexpected(text.error());
  return FirstPemCertificate(*text);
}

Result<std::vector<uint8_t>> MakeCertificateRequest(std::string_view key_pem,
                                                    std::string_view host) {
  auto key = ReadPrivateKey(key_pem);
  if (!key) return std::unexpected(key.error());
  X509ReqPtr req(X509_REQ_new());
  // Version 0 is the encoded form of v1 for a request. The subject name is edited in place, as the
  // request owns it.
  if (!req || X509_REQ_set_version(req.get(), 0) != 1 ||
      !AddCommonName(X509_REQ_get_subject_name(req.get()), host) ||
      X509_REQ_set_pubkey(req.get(), key->get()) != 1)
    return OpenSslFail("make csr");
  ExtPtr san = DnsNameExtension(nullptr, host);
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  // The stack holds a bare pointer to the extension, while X509_REQ_add_extensions encodes its
  // content into the request.
  bool added = san && exts && sk_X509_EXTENSION_push(exts, san.get()) > 0 &&
               X509_REQ_add_extensions(req.get(), exts) == 1;
  // Frees the stack alone, and before the check below, so that the failure path releases it too.
  // Freeing its elements as well would free san twice.
  sk_X509_EXTENSION_free(exts);  // the extension itself is san's
  if (!added) return OpenSslFail("make csr");
  // The signature covers the subject, key and extensions, so nothing may change after it. The call
  // returns the signature's size, with 0 for failure.
  if (X509_REQ_sign(req.get(), key->get(), EVP_sha256()) == 0) return OpenSslFail("sign csr");
  int len = i2d_X509_REQ(req.get(), nullptr);
  if (len <= 0) return OpenSslFail("encode csr");
  std::vector<uint8_t> der(static_cast<size_t>(len));
  unsigned char* p = der.data();
  i2d_X509_REQ(req.get(), &p);
  return der;
}

Result<std::string> MakeAcmeTlsAlpnCertificate(std::string_view key_pem, std::string_view host,
                                               const Bytes32& key_auth_digest) {
  auto key = ReadPrivateKey(key_pem);
  if (!key) return std::unexpected(key.error());
  X509Ptr cert(X509_new());
  if (!cert) return OpenSslFail("make challenge certificate");
  // Version 2 is the encoded form of v3, which a certificate needs in order to carry extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // The offsets are seconds from now, so a verifier whose clock runs half an hour slow still finds
  // the certificate valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  // Using the subject as issuer, together with signing by the same key, makes the certificate
  // self-signed.
  if (!AddCommonName(name, host) || X509_set_issuer_name(cert.get(), name) != 1 ||
      X509_set_pubkey(cert.get(), key->get()) != 1)
    return OpenSslFail("make challenge certificate");
  // ctx starts uninitialized, so it is set up before an extension is built with it; the
  // certificate serves as both issuer and subject.
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  ExtPtr san = DnsNameExtension(&ctx, host);
  // acmeIdentifier: an OCTET STRING (DER 04 20) of the digest, as the extension's value.
  std::vector<uint8_t> value = {0x04, 0x20};
  // The prefix is the tag 04 and the length 0x20, which is 32, so it fits only a 32-byte digest.
  // The whole value is 34 bytes.
  value.insert(value.end(), key_auth_digest.begin(), key_auth_digest.end());
  OctetsPtr octets(ASN1_OCTET_STRING_new());
  // The 1 accepts the dotted form only, with no lookup by name.
  ObjectPtr oid(OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1));
  if (!san || !octets || !oid ||
      ASN1_OCTET_STRING_set(octets.get(), value.data(), int(value.size())) != 1)
    return OpenSslFail("make challenge certificate");
  // The 1 marks the extension as critical.
  ExtPtr acme_id(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 1, octets.get()));
  // X509_add_ext stores a copy, so san and acme_id still free their own; -1 appends.
  if (!acme_id || X509_add_ext(cert.get(), san.get(), -1) != 1 ||
      X509_add_ext(cert.get(), acme_id.get(), -1) != 1)
    return OpenSslFail("make challenge certificate");
  if (X509_sign(cert.get(), key->get(), EVP_sha256()) == 0)
    return OpenSslFail("sign challenge certificate");
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1)
    return OpenSslFail("encode challenge certificate");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, size_t(n));
}

Result<> CheckKeyMatchesCertificate(std::string_view cert_pem, std::string_view key_pem) {
  auto block = DecodePemBlock(cert_pem);
  if (!block || block->type != "CERTIFICATE") return fail("no certificate found");
  const unsigned char* p = block->bytes.data();
  X509Ptr cert(d2i_X509(nullptr, &p, long(block->bytes.size())));
  if (!cert) return fail("parse certificate: " + TakeOpenSslError("malformed certificate"));
  auto key = ReadPrivateKey(key_pem);
  if (!key) return std::unexpected(key.error());
  const EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  // EVP_PKEY_eq compares public parts and returns 1 only for a match. Keys of different types give
  // a negative result, so the test is against 1 and not for zero.
  if (pub == nullptr || EVP_PKEY_eq(pub, key->get()) != 1) {
    // This message does not take its cause from the error queue, so the queue is emptied by hand.
    ERR_clear_error();
    return fail("private key does not match certificate");
  }
  return {};
}

}  // namespace tavelo::base
