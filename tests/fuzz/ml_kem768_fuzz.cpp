// Key shares and ciphertexts arrive from peers during the hybrid handshake: encapsulation
// and decapsulation must take any bytes. The input is used raw (any size), and also cut or
// padded to a well-sized encapsulation key and ciphertext, so the arithmetic sees it too.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>

#include "dataplane/seal/ml_kem768.h"

namespace mlkem = tavelo::dataplane::mlkem768;

namespace {

template <size_t N>
std::array<uint8_t, N> Fit(const uint8_t* data, size_t size) {
  std::array<uint8_t, N> out{};
  if (size > 0)
    for (size_t i = 0; i < N; ++i) out[i] = data[i % size];
  return out;
}

const mlkem::KeyPair& Keys() {
  static const mlkem::KeyPair kp =
      mlkem::KeyGenDeterministic(std::array<uint8_t, 32>{1}, std::array<uint8_t, 32>{2});
  return kp;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> raw(data, size);
  const auto& kp = Keys();
  const std::array<uint8_t, 32> m{3};

  (void)mlkem::EncapsulateDeterministic(raw, m);
  (void)mlkem::Decapsulate(raw, raw);
  (void)mlkem::Decapsulate(kp.dk, raw);

  auto ek = Fit<mlkem::kEncapsulationKeySize>(data, size);
  if (auto enc = mlkem::EncapsulateDeterministic(ek, m); enc) {
    // A reduced key need not have a matching dk here; the ciphertext still has to open
    // under some key without error.
    if (!mlkem::Decapsulate(kp.dk, enc->ciphertext)) std::abort();
  }

  // Any well-sized ciphertext opens to some secret under a valid key: never an error.
  auto ct = Fit<mlkem::kCiphertextSize>(data, size);
  if (!mlkem::Decapsulate(kp.dk, ct)) std::abort();
  return 0;
}
