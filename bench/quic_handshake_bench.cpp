// Connection set-up on loopback: from the dial until the hybrid session is ready on both
// sides (QUIC and mutual TLS with the certificate files read as the agent reads them, then
// the hybrid handshake over the first stream). One sample per connection, 200 samples; the
// report gives their median and 99th percentile.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

#include "bench/mesh_pki.h"
#include "dataplane/conn/quic_endpoint.h"
#include "dataplane/conn/quic_hybrid.h"
#include "dataplane/seal/hybrid_session.h"

namespace {

using namespace tavelo::dataplane;

using tavelo::bench::MakeMeshPki;

// The certificate files, made once for all repetitions and removed at exit.
struct Pki {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tavelo-hs-bench-" + std::to_string(getpid()));
  std::string path;
  Pki() {
    std::filesystem::create_directories(dir);
    path = MakeMeshPki(dir);
  }
  ~Pki() { std::filesystem::remove_all(dir); }
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// The two ends as a running agent has them: the QUIC loop thread and the listener started
// once, the credentials read once and then only checked for changes. Built at the first
// repetition and kept for the others, so each sample is one connection and nothing else.
struct Mesh {
  QuicLoop loop;  // before the endpoints: outlives every connection made through it
  std::unique_ptr<Endpoint> server_ep, client_ep;
  std::unique_ptr<QuicListener> listener;
  std::string addr;
  std::string error;

  explicit Mesh(const std::string& d) {
    if (d.empty()) {
      error = "openssl failed";
      return;
    }
    auto stls = serverTLSConfig({d + "/ca.pem", d + "/a.pem", d + "/a.key"});
    auto ctls = clientTLSConfig({d + "/ca.pem", d + "/b.pem", d + "/b.key"});
    if (!stls || !ctls) {
      error = "tls settings";
      return;
    }
    QuicConfig q;
    q.initial_packet_size = 1433;
    server_ep = std::move(*NewEndpoint(loop, &*stls, q));
    client_ep = std::move(*NewEndpoint(loop, &*ctls, q));
    auto l = server_ep->Listen("127.0.0.1:0");
    if (!l) {
      error = l.error().message();
      return;
    }
    listener = std::move(*l);
    addr = listener->Address();
  }
  ~Mesh() {
    if (listener) listener->Close();
  }
};

void BM_DialToHybridSessionReady(benchmark::State& state) {
  static const Pki pki;
  static Mesh mesh(pki.path);
  if (!mesh.error.empty()) return state.SkipWithError(mesh.error.c_str());

  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // The accepting side as the agent runs it: a task per accepted connection.
    auto server = std::async(std::launch::async, [&]() -> bool {
      auto conn = mesh.listener->Accept();
      if (!conn) return false;
      auto wrapped =
          WrapConnection(*conn, std::chrono::steady_clock::now() + std::chrono::seconds(10));
      bool ok = hybrid::Handshake({}, wrapped.get(), true).has_value();
      (*conn)->CloseWithError(0, "done");
      return ok;
    });
    auto conn = mesh.client_ep->Dial({}, mesh.addr);
    bool ok = conn.has_value();
    if (ok) {
      auto wrapped = WrapConnection(*conn);
      ok = hybrid::Handshake({}, wrapped.get(), false).has_value();
    }
    // Ready on both sides: the server's handshake has returned too.
    ok = server.get() && ok;
    const auto end = std::chrono::steady_clock::now();
    if (!ok) {
      state.SkipWithError("handshake failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    (*conn)->CloseWithError(0, "done");
  }
}
// One connection per repetition so that the statistics see 200 separate samples.
BENCHMARK(BM_DialToHybridSessionReady)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(200)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("p99", [](const std::vector<double>& v) { return Percentile(v, 0.99); });

}  // namespace
