// End-to-end envelopes arrive from any peer and from relays: opening must take any bytes,
// in both the copying and the in-place form, and agree between them. The receiver knows
// one fixed sender, so inputs that mutate a valid envelope reach the cipher.
#include <cstdint>
#include <cstdlib>

#include "base/crypto/crypto.h"
#include "dataplane/seal/e2e_manager.h"
#include "routing/peer_registry.h"

using namespace tavelo;

namespace {

// Fixed test-only keys, so that the seed corpus holds envelopes that open.
base::Bytes32 Key(uint8_t fill) {
  base::Bytes32 k;
  k.fill(fill);
  return k;
}

struct Receiver {
  routing::PeerRegistry registry;
  std::unique_ptr<dataplane::E2EManager> manager;
  Receiver() {
    auto own = Key(0x11);
    // Sender private key 0x22..: its public key as base64.
    routing::PeerStatus p;
    p.ID = "sender";
    p.MeshIP = "100.64.0.2";
    p.E2EPublicKey = "D6poTtKIZ7l/Smot7l34zpdOdrcBjj8iocTPJnhXDyA=";
    registry.Update(std::vector{p});
    manager = dataplane::NewE2EManager(own, *base::X25519PublicFromPrivate(own), &registry);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Receiver a, b;  // fresh replay state per input, one per form
  std::span<const uint8_t> in(data, size);
  auto copied = a.manager->DecryptEnvelopeWithSender(in);
  dataplane::PacketBuffer buf;
  buf.Assign(in);
  dataplane::EnvelopeSender sender;
  auto inplace = b.manager->DecryptEnvelopeWithSender(buf, sender);
  if (copied.has_value() != inplace.has_value()) std::abort();
  if (copied) {
    if (copied->Plaintext.size() + dataplane::e2eOverheadBytes != size) std::abort();
    if (!std::equal(copied->Plaintext.begin(), copied->Plaintext.end(), buf.data().begin(),
                    buf.data().end()))
      std::abort();
    if (copied->SenderMeshIP != "100.64.0.2" || sender.MeshIP != "100.64.0.2") std::abort();
    // The same envelope again is a replay.
    if (a.manager->DecryptEnvelopeWithSender(in)) std::abort();
  } else if (copied.error().message() != inplace.error().message()) {
    std::abort();
  }
  return 0;
}
