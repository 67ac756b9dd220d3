// Receive rate in packets per second, AF_XDP beside the TUN device, in one run: the AF_XDP
// consumer (copy mode, on one end of a veth pair, handler counting frames) against frames an
// AF_PACKET socket sends into the other end; and the TUN read loop's read stage
// (Device::Read, one reader) against UDP datagrams the kernel routes into the device. Both
// generators send 60-byte IPv4/UDP packets in batches of 64 (sendmmsg) for one second per
// iteration; "offered" is what the generator got out, "rx_pps" what the reader took. Runs
// in a network namespace of its own. Needs root.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "dataplane/afxdp/consumer.h"
#include "dataplane/tun/tun_device.h"

namespace tavelo::dataplane {
namespace {

using namespace std::chrono_literals;

void Sh(const char* cmd) {
  if (std::system(cmd) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd);
    std::exit(1);
  }
}

struct Setup {
  std::unique_ptr<afxdp::Consumer> consumer;
  std::atomic<uint64_t> afxdp_rx{0};
  std::unique_ptr<tun::Device> tun;
  std::atomic<uint64_t> tun_rx{0};
  std::stop_source stop;
  std::jthread tun_reader;

  Setup() {
    if (::unshare(CLONE_NEWNET) != 0) {
      std::perror("unshare");
      std::exit(1);
    }
    Sh("ip link set lo up");
    Sh("ip link add xdbn type veth peer name xdbf");
    Sh("sysctl -qw net.ipv6.conf.all.disable_ipv6=1");
    Sh("ip link set xdbn up && ip link set xdbf up");
    auto made = afxdp::NewConsumer({.Interface = "xdbn"});
    if (!made) std::exit(1);
    consumer = std::move(*made);
    consumer->OnReceive([this](const afxdp::ReceivedFrame&) -> Result<void> {
      afxdp_rx.fetch_add(1, std::memory_order_relaxed);
      return {};
    });
    if (auto r = consumer->Start(stop.get_token()); !r) {
      std::fprintf(stderr, "afxdp start: %s\n", r.error().message().c_str());
      std::exit(1);
    }
    auto t = tun::Open("xdbt0", 1500);
    if (!t) {
      std::fprintf(stderr, "tun: %s\n", t.error().message().c_str());
      std::exit(1);
    }
    tun = std::move(*t);
    Sh("ip addr add 10.99.0.1/24 dev xdbt0 && ip link set xdbt0 up");
    tun_reader = std::jthread([this] {
      std::vector<uint8_t> buf(65535);
      while (tun->Read(buf)) tun_rx.fetch_add(1, std::memory_order_relaxed);
    });
  }
  ~Setup() {
    (void)consumer->Close();
    (void)tun->Close();
  }
};

Setup& TheSetup() {
  static Setup s;
  return s;
}

// Sends `msgs` with sendmmsg for `d`; the packets the kernel took.
uint64_t Blast(int fd, std::vector<mmsghdr>& msgs, std::chrono::nanoseconds d) {
  uint64_t sent = 0;
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    int n = ::sendmmsg(fd, msgs.data(), unsigned(msgs.size()), 0);
    if (n > 0) sent += uint64_t(n);
  }
  return sent;
}

std::vector<uint8_t> UdpFrame() {
  std::vector<uint8_t> f(14 + 60, 0);
  const uint8_t dst[6] = {0x02, 0, 0, 0, 0, 1};
  std::copy(dst, dst + 6, f.begin());
  f[12] = 0x08;
  uint8_t* ip = f.data() + 14;
  ip[0] = 0x45;
  ip[3] = 60;
  ip[8] = 64;
  ip[9] = 17;
  ip[12] = 10, ip[13] = 98, ip[15] = 2;
  ip[16] = 10, ip[17] = 98, ip[19] = 1;
  return f;
}

void Report(benchmark::State& state, uint64_t offered, uint64_t received, double secs) {
  state.counters["offered_pps"] = double(offered) / secs;
  state.counters["rx_pps"] = double(received) / secs;
}

void BM_AfxdpReceive(benchmark::State& state) {
  Setup& s = TheSetup();
  int fd = ::socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_ifindex = int(::if_nametoindex("xdbf"));
  ::bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof(sll));
  auto frame = UdpFrame();
  iovec iov{frame.data(), frame.size()};
  std::vector<mmsghdr> msgs(64);
  for (auto& m : msgs) m.msg_hdr = msghdr{nullptr, 0, &iov, 1, nullptr, 0, 0};
  uint64_t offered = 0, received = 0;
  double secs = 0;
  for (auto _ : state) {
    uint64_t before = s.afxdp_rx.load();
    auto t0 = std::chrono::steady_clock::now();
    offered += Blast(fd, msgs, 1s);
    std::this_thread::sleep_for(50ms);  // the receive task drains its ring
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    received += s.afxdp_rx.load() - before;
  }
  ::close(fd);
  Report(state, offered, received, secs);
}
BENCHMARK(BM_AfxdpReceive)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_TunReadLoopReceive(benchmark::State& state) {
  Setup& s = TheSetup();
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  ::inet_pton(AF_INET, "10.99.0.2", &to.sin_addr);
  ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  std::vector<uint8_t> payload(60 - 28, 0x5a);  // a 60-byte IPv4 packet
  iovec iov{payload.data(), payload.size()};
  std::vector<mmsghdr> msgs(64);
  for (auto& m : msgs) m.msg_hdr = msghdr{nullptr, 0, &iov, 1, nullptr, 0, 0};
  uint64_t offered = 0, received = 0;
  double secs = 0;
  for (auto _ : state) {
    uint64_t before = s.tun_rx.load();
    auto t0 = std::chrono::steady_clock::now();
    offered += Blast(fd, msgs, 1s);
    std::this_thread::sleep_for(50ms);
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    received += s.tun_rx.load() - before;
  }
  ::close(fd);
  Report(state, offered, received, secs);
}
BENCHMARK(BM_TunReadLoopReceive)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavelo::dataplane
