#include "base/crypto/x509_cert.h"

#include <openssl/asn1.h>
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

#include "base/crypto/pem.h"

namespace tavelo::base {

namespace {

template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

std::string OpenSslError(std::string_view fallback = "malformed certificate") {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

std::optional<std::chrono::sys_seconds> ToSeconds(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  return std::chrono::sys_seconds(std::chrono::seconds(timegm(&tm)));
}

std::chrono::system_clock::time_point ToTimePoint(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::optional<std::vector<uint8_t>> OctetBytes(const ASN1_OCTET_STRING* s) {
  if (s == nullptr) return std::nullopt;
  return std::vector<uint8_t>(s->data, s->data + s->length);
}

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

int NameToDer(const X509_NAME* n, unsigned char** out) { return i2d_X509_NAME(n, out); }
int PubkeyToDer(const X509_PUBKEY* k, unsigned char** out) { return i2d_X509_PUBKEY(k, out); }

Result<std::string> ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("open " + path.string() + ": cannot read file");
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail("read " + path.string() + ": read error");
  return ss.str();
}

}  // namespace

Result<X509Certificate> X509Certificate::FromDer(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  X509Ptr x(d2i_X509(nullptr, &p, long(der.size())));
  if (!x) return fail(OpenSslError());
  if (p != der.data() + der.size()) return fail("trailing data after certificate");
  X509Certificate c;
  c.der_.assign(der.begin(), der.end());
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
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(x.get(), NID_subject_alt_name, nullptr, nullptr));
  if (names) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
      if (n->type != GEN_DNS) continue;
      const ASN1_IA5STRING* s = n->d.dNSName;
      c.dns_names_.emplace_back(reinterpret_cast<const char*>(s->data), size_t(s->length));
    }
    GENERAL_NAMES_free(names);
  }
  ERR_clear_error();
  return c;
}

std::string X509Certificate::ToPem() const { return EncodePemBlock("CERTIFICATE", der_); }

std::vector<X509Certificate> ParsePemCertificatesLenient(std::string_view pem) {
  std::vector<X509Certificate> out;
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
  auto text = ReadWholeFile(path);
  if (!text) return std::unexpected(text.error());
  return FirstPemCertificate(*text);
}

Result<> CheckKeyMatchesCertificate(std::string_view cert_pem, std::string_view key_pem) {
  auto block = DecodePemBlock(cert_pem);
  if (!block || block->type != "CERTIFICATE") return fail("no certificate found");
  const unsigned char* p = block->bytes.data();
  X509Ptr cert(d2i_X509(nullptr, &p, long(block->bytes.size())));
  if (!cert) return fail("parse certificate: " + OpenSslError());
  BioPtr bio(BIO_new_mem_buf(key_pem.data(), int(key_pem.size())));
  if (!bio) return fail("parse private key: out of memory");
  // An encrypted key is refused rather than prompting for a passphrase.
  auto no_passphrase = [](char*, int, int, void*) { return 0; };
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr));
  if (!key) return fail("parse private key: " + OpenSslError("no private key found"));
  const EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  if (pub == nullptr || EVP_PKEY_eq(pub, key.get()) != 1) {
    ERR_clear_error();
    return fail("private key does not match certificate");
  }
  return {};
}

}  // namespace tavelo::base
