// Sealing throughput in packets per second at 64, 512 and 1280 bytes: the end-to-end
// envelope (seal at one node, open at the other), the hybrid session (encrypt, decrypt),
// the whole send and receive stack of a direct connection, and, as the limit, bare
// AES-256-GCM seal and open through base's context on the same buffers. The in-place forms report
// their heap allocations per packet (a counting operator new).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "base/base64.h"
#include "base/crypto/crypto.h"
#include "bench/alloc_count.h"
#include "dataplane/seal/e2e_manager.h"
#include "dataplane/seal/hybrid_session.h"
#include "dataplane/wire/codec.h"
#include "routing/peer_registry.h"
#include "tests/testutil/ip_packets.h"

using tavelo::bench::allocations;
using tavelo::testing::MeshAddr;

using namespace tavelo;
using namespace tavelo::dataplane;

namespace {

// Measures sealing by pushing one fixed packet through a seal and its matching open in each
// iteration, with both ends in the same thread. Every benchmark follows the same order: build keys
// and peers, read the allocation counter, loop, then hand that reading to Rate. Setup is therefore
// left out of the allocation figure. The in-place benchmarks reload one PacketBuffer from the
// plaintext each time, so that copy is part of their cost; the copying one passes the constant
// packet directly.
std::string Base64(std::span<const uint8_t> in) { return base::Base64Encode(in.data(), in.size()); }

// Member order matters: the manager's initializer uses the keys and the registry's address, so
// both must be constructed first. Reverse destruction also keeps the registry alive until the
// manager is gone.
struct Node {
  base::X25519KeyPair keys = *base::X25519Generate();
  routing::PeerRegistry registry;
  std::unique_ptr<E2EManager> manager = NewE2EManager(keys.private_key, keys.public_key, &registry);
};

// Two nodes that know each other: a at 100.64.0.2, b at 100.64.0.3.
struct Mesh {
  Node a, b;
  Mesh() {
    routing::PeerStatus pa, pb;
    pa.ID = "a";
    pa.MeshIP = "100.64.0.2";
    pa.E2EPublicKey = Base64(a.keys.public_key);
    pb.ID = "b";
    pb.MeshIP = "100.64.0.3";
    pb.E2EPublicKey = Base64(b.keys.public_key);
    a.registry.Update(std::vector{pb});
    b.registry.Update(std::vector{pa});
  }
};

// Bytes count up and wrap at 256, so index 256 holds 0 again. The content is a plain pattern, not
// a valid IP packet.
std::vector<uint8_t> Packet(size_t n) {
  std::vector<uint8_t> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = uint8_t(i);
  return p;
}

// Call after the loop, when the iteration count is final, with a counter reading taken just before
// it. One iteration is one packet sealed and opened: 1,000,000 iterations in 0.5 s report
// 2,000,000 packets/s. Bytes count the plaintext size only, without what the layers add.
void Rate(benchmark::State& state, uint64_t allocs_before = allocations.load()) {
  state.counters["allocs/packet"] =
      double(allocations.load() - allocs_before) / double(state.iterations());
  state.counters["packets/s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_RawAesGcmSealOpen(benchmark::State& state) {
  const auto packet = Packet(size_t(state.range(0)));
  base::Bytes32 key{};
  auto ctx = *base::Aes256GcmContext::Create(key);
  PacketBuffer buf;
  std::array<uint8_t, 12> nonce{};
  std::array<uint8_t, 16> tag{};
  uint64_t counter = 0;
  const uint64_t allocs_before = allocations.load();
  for (auto _ : state) {
    buf.Assign(packet);
    ++counter;
    // GCM needs a fresh nonce for each seal under one key. The counter fills the last 8 of the 12
    // bytes and the first 4 stay zero.
    std::memcpy(nonce.data() + 4, &counter, 8);
    // Open runs only if Seal succeeded, and takes the same nonce and the tag Seal wrote. The tag
    // stays outside the buffer, so the data keeps its length.
    if (!ctx.Seal(nonce, buf.data(), tag) || !ctx.Open(nonce, buf.data(), tag))
      return state.SkipWithError("aes-gcm failed");
    benchmark::DoNotOptimize(buf.data().data());
  }
  Rate(state, allocs_before);
}

void BM_E2EEnvelopeSealOpen(benchmark::State& state) {
  const auto packet = Packet(size_t(state.range(0)));
  Mesh mesh;
  PacketBuffer buf;
  // Kept outside the loop, like buf, so that any storage it holds can be reused between packets.
  EnvelopeSender sender;
  const uint64_t allocs_before = allocations.load();
  for (auto _ : state) {
    buf.Assign(packet);
    // The address is built inside the loop, so its cost counts towards each packet. A failure
    // returns before Rate, leaving no figures from a broken run.
    if (auto r = mesh.a.manager->EncryptPacket(buf, MeshAddr("100.64.0.3")); !r)
      return state.SkipWithError(r.error().message().c_str());
    if (auto r = mesh.b.manager->DecryptEnvelopeWithSender(buf, sender); !r)
      return state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(buf.data().data());
  }
  Rate(state, allocs_before);
}

void BM_HybridEncryptDecrypt(benchmark::State& state) {
  const auto packet = Packet(size_t(state.range(0)));
  base::Bytes32 key{};
  // Both sessions are made from the same key directly, without a handshake. tx only encrypts and
  // rx only decrypts, each packet being opened before the next is sealed.
  auto tx = std::move(*hybrid::Session::New(key));
  auto rx = std::move(*hybrid::Session::New(key));
  PacketBuffer buf;
  const uint64_t allocs_before = allocations.load();
  for (auto _ : state) {
    buf.Assign(packet);
    if (auto r = tx->Encrypt(buf); !r) return state.SkipWithError(r.error().message().c_str());
    if (auto r = rx->Decrypt(buf); !r) return state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(buf.data().data());
  }
  Rate(state, allocs_before);
}

// The send stack of a direct connection (envelope, frame, hybrid seal) and its undoing
// at the receiver, all in one buffer.
void BM_DirectStackSendReceive(benchmark::State& state) {
  const auto packet = Packet(size_t(state.range(0)));
  Mesh mesh;
  base::Bytes32 key{};
  auto tx = std::move(*hybrid::Session::New(key));
  auto rx = std::move(*hybrid::Session::New(key));
  // 1345 is the length of a 1280-byte packet once sealed end to end and framed, so the largest
  // size run here fits.
  const Codec codec = *NewCodec(1345);
  PacketBuffer buf;
  EnvelopeSender sender;
  const uint64_t allocs_before = allocations.load();
  for (auto _ : state) {
    buf.Assign(packet);
    // The receiver must undo the layers in reverse: hybrid seal, frame, envelope. The && chain
    // stops at the first layer that fails, since the next would work on a buffer in the wrong
    // state.
    bool ok = mesh.a.manager->EncryptPacket(buf, MeshAddr("100.64.0.3")) && codec.Encode(buf) &&
              tx->Encrypt(buf) && rx->Decrypt(buf) && codec.Decode(buf) &&
              mesh.b.manager->DecryptEnvelopeWithSender(buf, sender);
    if (!ok) return state.SkipWithError("stack failed");
    benchmark::DoNotOptimize(buf.data().data());
  }
  Rate(state, allocs_before);
}

// The copying forms, for comparison: a new buffer per layer.
void BM_E2EEnvelopeSealOpenCopying(benchmark::State& state) {
  const auto packet = Packet(size_t(state.range(0)));
  Mesh mesh;
  const uint64_t allocs_before = allocations.load();
  for (auto _ : state) {
    // This overload leaves the packet untouched and returns a new envelope; opening that returns a
    // separate plaintext. Both are freed at the end of each iteration, so their allocations recur
    // for each packet.
    auto env = mesh.a.manager->EncryptPacket(packet, MeshAddr("100.64.0.3"));
    if (!env) return state.SkipWithError(env.error().message().c_str());
    auto opened = mesh.b.manager->DecryptEnvelopeWithSender(*env);
    if (!opened) return state.SkipWithError(opened.error().message().c_str());
    benchmark::DoNotOptimize(opened->Plaintext.data());
  }
  Rate(state, allocs_before);
}

}  // namespace

// The argument is the packet size, which the benchmark and Rate both read through range(0), so
// each registration needs one.
BENCHMARK(BM_RawAesGcmSealOpen)->Arg(64)->Arg(512)->Arg(1280);
BENCHMARK(BM_E2EEnvelopeSealOpen)->Arg(64)->Arg(512)->Arg(1280);
BENCHMARK(BM_HybridEncryptDecrypt)->Arg(64)->Arg(512)->Arg(1280);
BENCHMARK(BM_DirectStackSendReceive)->Arg(64)->Arg(512)->Arg(1280);
BENCHMARK(BM_E2EEnvelopeSealOpenCopying)->Arg(64)->Arg(512)->Arg(1280);
