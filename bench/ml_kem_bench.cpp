// ML-KEM-768 operations per second: one of each runs per hybrid handshake.
#include <benchmark/benchmark.h>

#include "dataplane/seal/ml_kem768.h"

namespace mlkem = tavelo::dataplane::mlkem768;

namespace {

void BM_MlKem768KeyGen(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(mlkem::KeyGen());
  // One item is one key pair, so the reported items per second reads directly as operations per
  // second.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MlKem768KeyGen);

void BM_MlKem768Encapsulate(benchmark::State& state) {
  // Made before the timed loop, so the figure covers encapsulation alone, repeated against one
  // public key.
  const auto kp = mlkem::KeyGen();
  // Leaves before kp is dereferenced, reporting the key generation error as the result.
  if (!kp) return state.SkipWithError(kp.error().message().c_str());
  for (auto _ : state) {
    auto enc = mlkem::Encapsulate(kp->ek);
    if (!enc) state.SkipWithError(enc.error().message().c_str());
    benchmark::DoNotOptimize(enc);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MlKem768Encapsulate);

void BM_MlKem768Decapsulate(benchmark::State& state) {
  const auto kp = mlkem::KeyGen();
  if (!kp) return state.SkipWithError(kp.error().message().c_str());
  // A single ciphertext, matching kp, is prepared untimed and decapsulated again on each
  // iteration; the loop reads both results, so both are checked first.
  const auto enc = mlkem::Encapsulate(kp->ek);
  if (!enc) return state.SkipWithError(enc.error().message().c_str());
  for (auto _ : state) {
    auto ss = mlkem::Decapsulate(kp->dk, enc->ciphertext);
    if (!ss) state.SkipWithError(ss.error().message().c_str());
    benchmark::DoNotOptimize(ss);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MlKem768Decapsulate);

}  // namespace
