// Encoding one typical log line: a drop on the packet path logs one of these.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "base/logger.h"

namespace {

using tavelo::base::Logger;

void BM_EncodeTypicalLine(benchmark::State& state) {
  Logger logger("agent", -1);
  logger.SetNodeID("6f1c2a9e-3b7d-4c5e-9a21-0d8e4f7b1c33");
  const tavelo::Error err("write udp 100.64.0.7:41641->203.0.113.9:443: sendmsg: no buffer space");
  for (auto _ : state) {
    auto line = logger.Encode("warn", "packet_dropped",
                              {{"reason", "no_route"},
                               {"dst", "100.64.0.12"},
                               {"proto", 17},
                               {"bytes", 1280},
                               {"error", err}});
    benchmark::DoNotOptimize(line);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("lines");
}
BENCHMARK(BM_EncodeTypicalLine);

// The whole Info call, including the write, into /dev/null.
void BM_LogTypicalLine(benchmark::State& state) {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  {
    Logger logger("agent", fd);
    for (auto _ : state)
      logger.Info("packet_dropped",
                  {{"reason", "no_route"}, {"dst", "100.64.0.12"}, {"bytes", 1280}});
    state.SetItemsProcessed(state.iterations());
  }
  ::close(fd);
}
BENCHMARK(BM_LogTypicalLine);

}  // namespace
