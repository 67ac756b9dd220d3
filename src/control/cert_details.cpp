/*
 * Reads the certificate fields that the checks compare out of DER or PEM input, and tests whether
 * a private key fits a certificate. Files and PEM text funnel down to CertDetails::FromDer, which
 * copies each field out of a temporary OpenSSL object. Failures come back as Result errors, and
 * OpenSSL's per-thread error queue is emptied where it is read, so that old entries do not colour
 * a later message.
 */
#include "control/cert_details.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>

#include "core/pem.h"

namespace tavelo::control {

namespace {

// The free function is a template argument, so the deleter has no state and the smart pointers
// stay as small as raw ones.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

std::string OpenSslError(std::string_view fallback) {
  // ERR_get_error takes the oldest queued error, usually the root cause; the clear then drops the
  // entries behind it.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// The i2d functions work in two passes: a null output only returns the length, and the second call
// writes the bytes. That call also advances the pointer it is given, hence the separate `p`. A
// null object or a failed length gives an empty vector.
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

// A function used as a template argument must match the parameter type exactly, so these wrappers
// fix the signature ToDer expects.
int NameToDer(const X509_NAME* n, unsigned char** out) { return i2d_X509_NAME(n, out); }
int PubkeyToDer(const X509_PUBKEY* k, unsigned char** out) { return i2d_X509_PUBKEY(k, out); }

X509Ptr ParseDer(std::span<const uint8_t> der, std::string& err) {
  const unsigned char* p = der.data();
  X509Ptr x(d2i_X509(nullptr, &p, long(der.size())));
  if (!x) err = OpenSslError("malformed certificate");
  return x;
}

Result<std::string> ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("open " + path.string() + ": cannot read file");
  std::ostringstream ss;
  ss << in.rdbuf();
  // Only the input stream is checked: an empty file sets the fail bit on `ss`, not on `in`, and is
  // returned as empty text.
  if (in.bad()) return fail("read " + path.string() + ": read error");
  return ss.str();
}

}  // namespace

Result<CertDetails> CertDetails::FromDer(std::span<const uint8_t> der) {
  std::string err;
  X509Ptr x = ParseDer(der, err);
  if (!x) return fail(err);
  CertDetails d;
  if (const ASN1_TIME* t = X509_get0_notAfter(x.get())) {
    struct tm tm {};
    if (ASN1_TIME_to_tm(t, &tm) == 1) {
      // timegm reads the broken-down time as UTC; mktime would shift it by the host's time zone.
      d.not_after = std::chrono::sys_seconds(std::chrono::seconds(timegm(&tm)));
      d.has_not_after = true;
    }
  }
  // The get0 pointers belong to the certificate, so the bytes are copied before `x` frees it. A
  // certificate without the extension leaves the optional unset.
  if (const ASN1_OCTET_STRING* aki = X509_get0_authority_key_id(x.get())) {
    d.authority_key_id = std::vector<uint8_t>(aki->data, aki->data + aki->length);
  }
  if (const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(x.get())) {
    d.subject_key_id = std::vector<uint8_t>(ski->data, ski->data + ski->length);
  }
  d.issuer_der = ToDer<X509_NAME, NameToDer>(X509_get_issuer_name(x.get()));
  d.subject_der = ToDer<X509_NAME, NameToDer>(X509_get_subject_name(x.get()));
  d.spki_der = ToDer<X509_PUBKEY, PubkeyToDer>(X509_get_X509_PUBKEY(x.get()));
  ERR_clear_error();
  return d;
}

Result<CertDetails> FirstPemCertificate(std::string_view pem) {
  auto block = core::DecodePemBlock(pem);
  if (!block) return fail("no PEM block found");
  if (block->type != "CERTIFICATE") return fail("first PEM block is " + block->type);
  return CertDetails::FromDer(block->bytes);
}

Result<CertDetails> ReadFirstCertificateFile(const std::filesystem::path& path) {
  auto text = ReadWholeFile(path);
  if (!text) return std::unexpected(text.error());
  return FirstPemCertificate(*text);
}

Result<> CheckKeyMatchesCertificate(std::string_view cert_pem, std::string_view key_pem) {
  auto block = core::DecodePemBlock(cert_pem);
  if (!block || block->type != "CERTIFICATE") return fail("no certificate found");
  std::string err;
  X509Ptr cert = ParseDer(block->bytes, err);
  if (!cert) return fail("parse certificate: " + err);
  BioPtr bio(BIO_new_mem_buf(key_pem.data(), int(key_pem.size())));
  if (!bio) return fail("parse private key: out of memory");
  // An encrypted key is refused rather than prompting for a passphrase.
  auto no_passphrase = [](char*, int, int, void*) { return 0; };
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr));
  if (!key) return fail("parse private key: " + OpenSslError("no private key found"));
  const EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  // EVP_PKEY_eq returns 1 only for equal keys; 0 and the negative results, such as for different
  // key types, all count as a mismatch.
  if (pub == nullptr || EVP_PKEY_eq(pub, key.get()) != 1) {
    ERR_clear_error();
    return fail("private key does not match certificate");
  }
  return {};
}

}  // namespace tavelo::control
