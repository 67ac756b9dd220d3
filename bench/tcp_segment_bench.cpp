// What cutting a burst costs the TUN read loop per segment: one 64 KiB burst of the host's
// TCP (IPv4 or IPv6) loaded and read out as MTU-sized segments with full checksums.
#include <benchmark/benchmark.h>

#include "dataplane/tun/tcp_segment.h"
#include "tests/dataplane/tun/tcp_segments.h"

namespace {

using namespace tavelo::dataplane;
namespace t = tavelo::dataplane::testing;

void BM_SegmentBurst(benchmark::State& state) {
  const bool v6 = state.range(0) != 0;
  const size_t ip_len = v6 ? 40 : 20;
  t::Seg whole;
  whole.v6 = v6;
  const size_t header = ip_len + 20 + whole.options.size();
  whole.payload = 65535 - header;
  auto burst = t::Build(whole);
  uint16_t partial = t::SlowSum({}, t::SlowPseudoSum(burst, burst.size() - ip_len));
  burst[ip_len + 16] = uint8_t(partial >> 8);
  burst[ip_len + 17] = uint8_t(partial);
  const VirtioNetHdr vnet{kVnetNeedsCsum,   v6 ? kVnetGsoTCPv6 : kVnetGsoTCPv4,
                          uint16_t(header), uint16_t(1280 - header),
                          uint16_t(ip_len), 16};
  TcpSegmenter s;
  std::vector<uint8_t> out(65535);
  int64_t segments = 0;
  for (auto _ : state) {
    s.Load(vnet, burst);
    while (s.Next(out) > 0) {
      benchmark::DoNotOptimize(out.data());
      ++segments;
    }
  }
  state.SetItemsProcessed(segments);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(burst.size()));
}
BENCHMARK(BM_SegmentBurst)->ArgName("ipv6")->Arg(0)->Arg(1);

}  // namespace
