// PEM trust bundles come from the coordinator (CA rotation) and from disk.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/pem_bundle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto certs = tavelo::core::ParsePEMCertificates(text);
  auto merged = tavelo::core::MergePEMBundles(text, text);
  if (certs && merged) {
    // A merge of a bundle with itself holds exactly its distinct certificates.
    auto again = tavelo::core::ParsePEMCertificates(*merged);
    if (!again || again->size() != certs->size()) __builtin_trap();
  }
  (void)tavelo::core::BundleContainsAllCerts(text, text);
  return 0;
}
