// Datagram throughput between two QUIC endpoints through the hub: 1280-byte packets in
// 1345-byte frames, hybrid-sealed or bare, over loopback or between two network namespaces
// joined by a veth pair (needs root). Counts what the far side received, and the process's
// CPU seconds per Gbit delivered.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "bench/mesh_pki.h"
#include "dataplane/conn/quic_endpoint.h"
#include "dataplane/conn/quic_hub.h"
#include "dataplane/conn/quic_server.h"
#include "dataplane/seal/hybrid_session.h"

namespace {

using namespace tavelo::dataplane;
using tavelo::Result;

using tavelo::bench::MakeMeshPki;

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Two namespaces joined by a veth pair, 10.78.0.1 and 10.78.0.2.
struct Veth {
  std::string a = "qba" + std::to_string(getpid()), b = "qbb" + std::to_string(getpid());
  bool ok = false;
  Veth() {
    std::string va = "qva" + std::to_string(getpid()), vb = "qvb" + std::to_string(getpid());
    std::string cmd = "ip netns add " + a + " && ip netns add " + b + " && ip link add " + va +
                      " netns " + a + " type veth peer name " + vb + " netns " + b + " && ip -n " +
                      a + " addr add 10.78.0.1/24 dev " + va + " && ip -n " + b +
                      " addr add 10.78.0.2/24 dev " + vb + " && ip -n " + a + " link set " + va +
                      " up && ip -n " + b + " link set " + vb + " up";
    ok = std::system(cmd.c_str()) == 0;
  }
  ~Veth() {
    std::string cmd = "ip netns del " + a + " 2>/dev/null; ip netns del " + b + " 2>/dev/null";
    (void)std::system(cmd.c_str());
  }
};

// Runs `fn` on a thread inside the namespace `name` (sockets made there stay there).
template <typename F>
void InNetns(const std::string& name, F fn) {
  std::thread t([&] {
    int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0) fn();
    if (fd >= 0) ::close(fd);
  });
  t.join();
}

void BM_HubDatagrams(benchmark::State& state) {
  const bool hybrid = state.range(0) != 0;
  const bool netns = state.range(1) != 0;
  auto dir = std::filesystem::temp_directory_path() / ("quic_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto d = MakeMeshPki(dir);
  if (d.empty()) {
    state.SkipWithError("openssl failed");
    return;
  }
  auto stls = serverTLSConfig({d + "/ca.pem", d + "/a.pem", d + "/a.key"});
  auto ctls = clientTLSConfig({d + "/ca.pem", d + "/b.pem", d + "/b.key"});
  QuicLoop loop;  // before everything that runs on it
  auto sep = NewEndpoint(loop, &*stls, MeshQuicConfig(1433));
  auto cep = NewEndpoint(loop, &*ctls, MeshQuicConfig(1433));
  std::optional<Veth> veth;
  Result<std::unique_ptr<QuicListener>> listener = tavelo::fail("not listening");
  Result<std::shared_ptr<QuicConnection>> client = tavelo::fail("not dialled");
  if (netns) {
    veth.emplace();
    if (!veth->ok) {
      state.SkipWithError("veth set-up failed (root needed)");
      return;
    }
    InNetns(veth->a, [&] { listener = (*sep)->Listen("10.78.0.1:4242"); });
    InNetns(veth->b, [&] {
      if (listener) client = (*cep)->Dial({}, "10.78.0.1:4242");
    });
  } else {
    listener = (*sep)->Listen("127.0.0.1:0");
    if (listener) client = (*cep)->Dial({}, (*listener)->Address());
  }
  if (!listener || !client) {
    state.SkipWithError("connect failed");
    return;
  }
  auto server = (*listener)->Accept();
  if (!client || !server) {
    state.SkipWithError("connect failed");
    return;
  }
  quicHub hub(nullptr, nullptr, defaultQuicConnAlive);
  hub.Add(*client, hybrid, false);
  std::array<uint8_t, 32> key{};
  auto send_session = hybrid::Session::New(key);
  auto open_session = hybrid::Session::New(key);
  std::shared_ptr<hybrid::Session> opener(std::move(*open_session));
  if (hybrid) hub.SetSession(*client, std::shared_ptr<hybrid::Session>(std::move(*send_session)));

  std::atomic<uint64_t> received{0};
  std::jthread receiver([&](std::stop_token stop) {
    for (;;) {
      // As the receive path: the pooled buffer opened in place.
      auto dg = (*server)->ReceivePacket(stop);
      if (!dg) return;
      if (hybrid && !opener->Decrypt(**dg)) continue;
      received.fetch_add(1, std::memory_order_relaxed);
    }
  });

  std::vector<uint8_t> frame(1345, 0x42);
  PacketBuffer out;  // as the TUN loop: one buffer, every layer added in place
  double cpu_start = CpuSeconds();
  uint64_t sent = 0;
  uint64_t lost = 0;
  for (auto _ : state) {
    out.Assign(frame);
    if (!hub.SendToConn(*client, out, "")) {
      state.SkipWithError("send failed");
      break;
    }
    ++sent;
    // Keep at most a window in flight so the sender does not just fill the drop queue; a
    // window that stops moving for 100 ms counts as lost.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (sent - lost - received.load(std::memory_order_relaxed) > 96) {
      if (std::chrono::steady_clock::now() > deadline) {
        lost = sent - received.load();
        break;
      }
      std::this_thread::yield();
    }
  }
  state.counters["lost"] = static_cast<double>(lost);
  double gbit = static_cast<double>(received.load()) * 1280 * 8 / 1e9;
  if (gbit > 0) state.counters["cpu_s_per_gbit"] = (CpuSeconds() - cpu_start) / gbit;
  state.SetItemsProcessed(static_cast<int64_t>(received.load()));
  state.SetBytesProcessed(static_cast<int64_t>(received.load() * 1280));
  receiver.request_stop();
  receiver.join();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_HubDatagrams)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"hybrid", "veth"})
    ->UseRealTime()
    ->MinTime(3);

}  // namespace
