// What merging costs the receive path per packet: a batch of 64 MTU-sized TCP segments
// of 1 or 4 interleaved flows (all merge), and of UDP packets (none do; the scan alone).
#include <benchmark/benchmark.h>

#include "dataplane/tun/tcp_coalesce.h"
#include "tests/dataplane/tun/tcp_segments.h"

namespace {

using tavelo::dataplane::TcpCoalescer;
namespace t = tavelo::dataplane::testing;

std::vector<std::vector<uint8_t>> Batch(int flows, bool udp) {
  std::vector<std::vector<uint8_t>> packets;
  std::vector<uint32_t> seq(flows, 0);
  for (int i = 0; i < 64; ++i) {
    t::Seg s;
    s.flow = i % flows;
    s.payload = 1280 - 20 - 32;
    s.seq = seq[s.flow];
    s.id = uint16_t(i / flows);
    seq[s.flow] += uint32_t(s.payload);
    packets.push_back(t::Build(s));
    if (udp) packets.back()[9] = 17;  // the header sum then fails too: never merged
  }
  return packets;
}

void BM_Coalesce(benchmark::State& state) {
  auto packets = Batch(int(state.range(0)), state.range(1) != 0);
  std::vector<std::span<const uint8_t>> in(packets.begin(), packets.end());
  TcpCoalescer co;
  size_t outputs = 0;
  for (auto _ : state) {
    auto out = co.Coalesce(in);
    outputs = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(in.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size() * packets[0].size()));
  state.counters["writes"] = double(outputs);
}
BENCHMARK(BM_Coalesce)->ArgNames({"flows", "udp"})->Args({1, 0})->Args({4, 0})->Args({1, 1});

}  // namespace
