// OpenSSH certificates come from whoever connects: parse the blob, and when it parses, run
// the whole user-certificate check against its own signature key (so the signature code
// sees the input too) and check that the signed part lies inside the blob.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ssh/ssh_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cert = tavelo::ssh::ParseCertificate(std::span<const uint8_t>(data, size));
  if (!cert) return 0;
  if (cert->signed_length > cert->blob.size() || cert->blob.size() != size) std::abort();
  (void)tavelo::ssh::verifyUserCert(*cert, cert->signature_key, "alice", 1700000000);
  (void)tavelo::ssh::Fingerprint(cert->blob);
  return 0;
}
