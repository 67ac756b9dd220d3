// The XDP ACL program in the kernel: nanoseconds per frame, as bpf_prog_test_run_opts
// measures over many repeats, with 0, 64 and 1,024 rule entries and the frame matching the
// first or the last entry. The program is compiled by the host's clang and attached to the
// loopback of a network namespace of the benchmark's own. Needs root.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "access/xdp_acl_controller.h"
#include "base/bpf/bpf_loader.h"

namespace tavelo::access::xdpacl {
namespace {

constexpr uint32_t kRepeat = 100000;

Controller& TheController() {
  static std::unique_ptr<Controller> c = [] {
    if (::unshare(CLONE_NEWNET) != 0) {
      std::perror("unshare");
      std::exit(1);
    }
    (void)std::system("ip link set lo up");
    auto made = Controller::New({.Interface = "lo"}, nullptr);
    if (!made) {
      std::fprintf(stderr, "xdp acl: %s\n", made.error().message().c_str());
      std::exit(1);
    }
    return std::move(*made);
  }();
  return *c;
}

// Rule i denies TCP to 10.0.(i/256).(i%256):80.
std::vector<control::ACLRule> Rules(int n) {
  std::vector<control::ACLRule> rules;
  for (int i = 0; i < n; ++i) {
    control::ACLRule r;
    r.action = "deny";
    r.protocol = "tcp";
    r.destination = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    r.ports = "80";
    rules.push_back(r);
  }
  return rules;
}

std::vector<uint8_t> TcpFrame(int rule) {
  std::vector<uint8_t> f(14 + 20 + 20, 0);
  f[12] = 0x08;
  f[14] = 0x45;
  f[14 + 3] = 40;
  f[14 + 8] = 64;
  f[14 + 9] = 6;
  f[14 + 12] = 192;
  f[14 + 13] = 0;
  f[14 + 14] = 2;
  f[14 + 15] = 5;
  f[14 + 16] = 10;
  f[14 + 17] = 0;
  f[14 + 18] = uint8_t(rule / 256);
  f[14 + 19] = uint8_t(rule % 256);
  f[14 + 20 + 3] = 80;
  return f;
}

// Arg 0: rule entries; arg 1: 0 = the frame matches the first entry, 1 = the last.
void BM_XdpAclFrame(benchmark::State& state) {
  Controller& c = TheController();
  const int n = int(state.range(0));
  if (!c.Sync(Rules(n))) {
    state.SkipWithError("sync");
    return;
  }
  const int match = n == 0 ? 0 : (state.range(1) == 0 ? 0 : n - 1);
  const auto frame = TcpFrame(match);
  uint64_t ns = 0, runs = 0;
  uint32_t verdict = 0;
  for (auto _ : state) {
    auto r = base::bpf::TestRunXdp(c.ProgramFd(), frame, kRepeat);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    ns += r->duration_ns;
    ++runs;
    verdict = r->verdict;
  }
  state.counters["ns_per_frame"] = double(ns) / double(runs);
  state.counters["verdict"] = verdict;  // 1 drop, 2 pass
}
BENCHMARK(BM_XdpAclFrame)
    ->ArgNames({"rules", "last"})
    ->Args({0, 0})
    ->Args({64, 0})
    ->Args({64, 1})
    ->Args({1024, 0})
    ->Args({1024, 1})
    ->Iterations(20);

}  // namespace
}  // namespace tavelo::access::xdpacl
