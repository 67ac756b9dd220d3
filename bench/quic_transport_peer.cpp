// One end of the two-process transport benchmark (scripts/bench-transport runs both, each in
// a network namespace of its own): 1280-byte packets in 1345-byte frames sent as QUIC
// datagrams through the hub, hybrid-sealed or bare, the receiver opening each as the receive
// path does. Neither end spins: the receiver hands credit (its running count) back on a
// stream and the sender blocks on it once a window of datagrams is in flight, so the CPU each
// process reports is the data path's own.
//
//   quic_transport_peer pki <dir>                           mesh CA and two node certificates
//   quic_transport_peer recv <dir> <host:port> <hybrid>     waits for one sender
//   quic_transport_peer send <dir> <host:port> <hybrid> <seconds>
//
// Each end prints one line: datagrams/s, Gbit/s of packets and CPU seconds per Gbit.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "bench/mesh_pki.h"
#include "dataplane/conn/quic_endpoint.h"
#include "dataplane/conn/quic_hub.h"
#include "dataplane/conn/quic_hybrid.h"
#include "dataplane/conn/quic_server.h"
#include "dataplane/seal/hybrid_session.h"

namespace {

using namespace tavelo::dataplane;
using Clock = std::chrono::steady_clock;

constexpr size_t kPacket = 1280;  // the host packet each datagram carries
constexpr size_t kFrame = 1345;   // that packet sealed end to end and framed
constexpr uint64_t kWindow = 512;
constexpr uint64_t kCreditEvery = 64;
// A window that stops moving for this long is counted lost (the receiver's socket overflowed).
constexpr auto kStall = std::chrono::milliseconds(100);

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "quic_transport_peer: %s\n", what.c_str());
  return 1;
}

void Report(const char* side, bool hybrid, uint64_t datagrams, double secs, double cpu,
            const std::string& note) {
  const double gbit = static_cast<double>(datagrams) * kPacket * 8 / 1e9;
  std::printf("%s hybrid=%d: %8.0f datagrams/s %6.3f Gbit/s %6.2f CPU-s per Gbit  %s\n", side,
              hybrid ? 1 : 0, static_cast<double>(datagrams) / secs, gbit / secs,
              gbit > 0 ? cpu / gbit : 0.0, note.c_str());
  std::fflush(stdout);
}

MeshTLSFiles Files(const std::string& dir, const char* node) {
  return {dir + "/ca.pem", dir + "/" + node + ".pem", dir + "/" + node + ".key"};
}

std::shared_ptr<hybrid::Session> Handshake(const QuicConnPtr& conn, bool server) {
  auto wrapped = WrapConnection(conn);
  auto s = hybrid::Handshake({}, wrapped.get(), server);
  if (!s) return nullptr;
  return std::shared_ptr<hybrid::Session>(std::move(*s));
}

void PutU64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
uint64_t GetU64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

int Receive(const std::string& dir, const std::string& addr, bool hybrid) {
  auto tls = serverTLSConfig(Files(dir, "a"));
  if (!tls) return Fail(tls.error().message());
  QuicLoop loop;
  auto ep = NewEndpoint(loop, &*tls, MeshQuicConfig(1433));
  if (!ep) return Fail(ep.error().message());
  auto listener = (*ep)->Listen(addr);
  if (!listener) return Fail(listener.error().message());
  std::printf("listening\n");
  std::fflush(stdout);
  auto conn = (*listener)->Accept();
  if (!conn) return Fail(conn.error().message());
  std::shared_ptr<hybrid::Session> opener;
  if (hybrid && !(opener = Handshake(*conn, true))) return Fail("hybrid handshake failed");
  auto control = (*conn)->AcceptStream();
  if (!control) return Fail(control.error().message());
  uint8_t hello = 0;
  if (!(*control)->ReadFull({&hello, 1})) return Fail("no hello");

  std::atomic<uint64_t> received{0};
  std::atomic<double> first_cpu{0};
  std::atomic<int64_t> first_at{0};
  std::jthread datagrams([&](std::stop_token stop) {
    uint8_t credit[8];
    for (;;) {
      auto dg = (*conn)->ReceivePacket(stop);
      if (!dg) return;
      if (opener && !opener->Decrypt(**dg)) continue;
      uint64_t n = received.fetch_add(1, std::memory_order_relaxed) + 1;
      if (n == 1) {
        first_cpu = CpuSeconds();
        first_at = Clock::now().time_since_epoch().count();
      }
      if (n % kCreditEvery == 0) {
        PutU64(credit, n);
        if (!(*control)->Write(credit, stop)) return;
      }
    }
  });
  // The sender's total arrives once it has nothing more in flight.
  uint8_t total[8];
  if (!(*control)->ReadFull(total)) return Fail("no total from the sender");
  const double cpu = CpuSeconds() - first_cpu.load();
  const double secs = std::chrono::duration<double>(Clock::now().time_since_epoch() -
                                                    Clock::duration(first_at.load()))
                          .count();
  datagrams.request_stop();
  datagrams.join();
  const uint64_t got = received.load();
  const uint64_t sent = GetU64(total);
  Report(
      "receiver", hybrid, got, secs, cpu,
      "(lost " + std::to_string(sent > got ? sent - got : 0) + " of " + std::to_string(sent) + ")");
  (*conn)->CloseWithError(0, "done");
  return 0;
}

int Send(const std::string& dir, const std::string& addr, bool hybrid, double seconds) {
  auto tls = clientTLSConfig(Files(dir, "b"));
  if (!tls) return Fail(tls.error().message());
  QuicLoop loop;
  auto ep = NewEndpoint(loop, &*tls, MeshQuicConfig(1433));
  if (!ep) return Fail(ep.error().message());
  auto conn = (*ep)->Dial({}, addr);
  if (!conn) return Fail(conn.error().message());
  quicHub hub(nullptr, nullptr, defaultQuicConnAlive);
  hub.Add(*conn, hybrid, false);
  if (hybrid) {
    auto session = Handshake(*conn, false);
    if (!session) return Fail("hybrid handshake failed");
    hub.SetSession(*conn, session);
  }
  auto control = (*conn)->OpenStreamSync();
  if (!control) return Fail(control.error().message());
  const uint8_t hello = 1;
  if (!(*control)->Write({&hello, 1})) return Fail("hello not sent");

  std::mutex mu;
  std::condition_variable moved;
  uint64_t acked = 0;  // guarded by mu
  std::jthread credits([&](std::stop_token stop) {
    uint8_t buf[8];
    while ((*control)->ReadFull(buf, stop)) {
      std::lock_guard lock(mu);
      acked = GetU64(buf);
      moved.notify_one();
    }
  });

  PacketBuffer out;  // as the TUN loop: one buffer, every layer added in place
  const std::vector<uint8_t> frame(kFrame, 0x42);
  uint64_t sent = 0, lost = 0, stalls = 0, refused = 0;
  // Blocks until the receiver's count moves past `seen` or the window stalls; returns false
  // on a stall.
  auto wait_credit = [&](uint64_t seen) {
    std::unique_lock lock(mu);
    return moved.wait_for(lock, kStall, [&] { return acked != seen; });
  };
  auto in_flight = [&] {
    std::lock_guard lock(mu);
    return sent - lost - std::min(acked, sent - lost);
  };
  const double cpu_start = CpuSeconds();
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    uint64_t seen;
    {
      std::lock_guard lock(mu);
      seen = acked;
    }
    if (in_flight() >= kWindow) {
      if (!wait_credit(seen)) {
        lost = sent - std::min(seen, sent);
        ++stalls;
      }
      continue;
    }
    out.Assign(frame);
    if (auto r = hub.SendToConn(*conn, out, ""); !r) {
      if (!r.error().is(kDatagramCongestion)) return Fail(r.error().message());
      // The queue behind the congestion window is full: it drains as the receiver counts.
      ++refused;
      wait_credit(seen);
      continue;
    }
    ++sent;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = CpuSeconds() - cpu_start;
  // Let what is in flight land (or stall out) before telling the total.
  for (uint64_t seen = 0; in_flight() > kCreditEvery;) {
    {
      std::lock_guard lock(mu);
      seen = acked;
    }
    if (!wait_credit(seen)) break;
  }
  uint8_t total[8];
  PutU64(total, sent);
  if (!(*control)->Write(total)) return Fail("total not sent");
  (*conn)->WaitClosed(std::chrono::milliseconds(5000));
  credits.request_stop();
  Report("sender  ", hybrid, sent, secs, cpu,
         "(" + std::to_string(refused) + " refused at the congestion window, " +
             std::to_string(stalls) + " window stalls)");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "pki" && argc == 3) {
    return tavelo::bench::MakeMeshPki(argv[2]).empty() ? Fail("openssl failed") : 0;
  }
  if (mode == "recv" && argc == 5) return Receive(argv[2], argv[3], std::atoi(argv[4]) != 0);
  if (mode == "send" && argc == 6) {
    return Send(argv[2], argv[3], std::atoi(argv[4]) != 0, std::atof(argv[5]));
  }
  std::fprintf(stderr,
               "usage: quic_transport_peer pki <dir>\n"
               "       quic_transport_peer recv <dir> <host:port> <hybrid 0|1>\n"
               "       quic_transport_peer send <dir> <host:port> <hybrid 0|1> <seconds>\n");
  return 2;
}
