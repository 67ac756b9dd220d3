// The identity file and enrollment replies are outside input, and so is the certificate
// material they carry: decode an identity, check that a decoded record survives a write and
// a second read unchanged, and read its key texts and first certificate.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/crypto/x509_cert.h"
#include "base/json/json_reader.h"
#include "control/identity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tavelo::control::ParseE2EPublicKey(text);
  tavelo::base::FirstPemCertificate(text);
  auto j = tavelo::base::ParseJson(text);
  if (!j) return 0;
  tavelo::control::Enrollment e;
  if (!tavelo::control::FromJson(*j, e)) return 0;
  std::string written = tavelo::control::ToJson(e);
  auto again = tavelo::base::ParseJson(written);
  if (!again) std::abort();
  tavelo::control::Enrollment e2;
  if (!tavelo::control::FromJson(*again, e2) || tavelo::control::ToJson(e2) != written)
    std::abort();
  tavelo::control::ParseE2EPrivateKey(e.e2e_private_key);
  tavelo::base::FirstPemCertificate(e.mesh_cert);
  tavelo::base::CheckKeyMatchesCertificate(e.mesh_cert, e.mesh_key);
  return 0;
}
