/*
 * Turns DER certificate bytes into a value that stands on its own: the OpenSSL object lives only
 * during the parse, and the fields read from it are copied out beside the original bytes. The PEM
 * reader sends its certificate blocks through the same DER parse, and PEM output encodes the kept
 * bytes rather than a rebuilt certificate. A separate helper turns a digest into text.
 */
#include "core/x509_cert.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "core/pem.h"

namespace tavelo::core {

namespace {

std::string OpenSslError() {
  // Takes the oldest queued error, then empties the thread's queue so that a later failure cannot
  // report a stale one.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "malformed certificate";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

std::chrono::system_clock::time_point ToTimePoint(const ASN1_TIME* t) {
  struct tm tm {};
  // An absent or unreadable time becomes the clock's epoch, not an error. timegm reads the fields
  // as UTC, whatever the host's time zone.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace

Result<X509Certificate> X509Certificate::FromDer(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, long(der.size())), X509_free);
  if (!x) return fail(OpenSslError());
  // d2i_X509 moves p past what it consumed, so two certificates back to back are refused rather
  // than cut to the first.
  if (p != der.data() + der.size()) return fail("trailing data after certificate");
  X509Certificate c;
  c.der_.assign(der.begin(), der.end());
  if (const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(x.get())) {
    c.ski_ = std::vector<uint8_t>(ski->data, ski->data + ski->length);
  }
  c.not_before_ = ToTimePoint(X509_get0_notBefore(x.get()));
  c.not_after_ = ToTimePoint(X509_get0_notAfter(x.get()));
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(x.get(), NID_subject_alt_name, nullptr, nullptr));
  if (names) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
      if (n->type != GEN_DNS) continue;
      const ASN1_IA5STRING* s = n->d.dNSName;
      // The length is passed explicitly because the string may hold a zero byte, which would
      // otherwise cut the name short.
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

std::string Sha256Hex(std::span<const uint8_t> data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High four bits first: 0xa7 gives "a7".
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

}  // namespace tavelo::core
