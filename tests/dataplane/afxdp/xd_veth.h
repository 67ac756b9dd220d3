// A veth pair between two fresh network namespaces ("xda<pid>" holding `near`, "xdb<pid>"
// holding `far`), removed again at the end; raw Ethernet frames sent and caught on the far
// end with AF_PACKET sockets; and running code inside a namespace on a thread of its own.
// Needs root.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "testutil/testutil.h"

namespace tavelo::dataplane::afxdp::testing {

using Mac = std::array<uint8_t, 6>;

class XdVeth {
 public:
  // `tag` keeps two pairs of one test process apart.
  explicit XdVeth(const std::string& tag = "") {
    const std::string id = std::to_string(::getpid()) + tag;
    near_ns_ = "xda" + id;
    far_ns_ = "xdb" + id;
    near_ = "xdva" + id;
    far_ = "xdvb" + id;
    Ip({"netns", "add", near_ns_});
    Ip({"netns", "add", far_ns_});
    Ip({"link", "add", near_, "netns", near_ns_, "type", "veth", "peer", "name", far_, "netns",
        far_ns_});
    Ip({"-n", near_ns_, "link", "set", near_, "address", "02:00:00:00:0a:01"});
    Ip({"-n", far_ns_, "link", "set", far_, "address", "02:00:00:00:0b:01"});
    // No IPv6 on the pair: the kernel's own solicitations at link-up would land among the
    // frames a test sends.
    for (const auto& [ns, link] : {std::pair{near_ns_, near_}, std::pair{far_ns_, far_}}) {
      tavelo::testing::Run({"ip", "netns", "exec", ns, "sysctl", "-qw",
                            "net.ipv6.conf." + link + ".disable_ipv6=1"});
    }
    Ip({"-n", near_ns_, "link", "set", near_, "up"});
    Ip({"-n", far_ns_, "link", "set", far_, "up"});
    Ip({"-n", near_ns_, "link", "set", "lo", "up"});
    Ip({"-n", far_ns_, "link", "set", "lo", "up"});
  }
  ~XdVeth() {
    tavelo::testing::Run({"ip", "netns", "del", near_ns_});
    tavelo::testing::Run({"ip", "netns", "del", far_ns_});
  }

  static constexpr Mac kNearMac = {0x02, 0, 0, 0, 0x0a, 0x01};
  static constexpr Mac kFarMac = {0x02, 0, 0, 0, 0x0b, 0x01};
  const std::string& near_ns() const { return near_ns_; }
  const std::string& far_ns() const { return far_ns_; }
  const std::string& near() const { return near_; }
  const std::string& far() const { return far_; }

  // Whether `ip link` in the near namespace shows an XDP program on the near end.
  bool NearHasXdp() const {
    auto r = tavelo::testing::Run({"ip", "-n", near_ns_, "link", "show", near_});
    return r.out.find("xdp") != std::string::npos;
  }

  // Runs `fn` on a thread inside namespace `ns` and waits for it.
  static void RunIn(const std::string& ns, const std::function<void()>& fn) {
    std::thread t([&] {
      Enter(ns);
      fn();
    });
    t.join();
  }
  static void Enter(const std::string& ns) {
    int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
    ::close(fd);
  }

  // A raw socket on the far end (made inside its namespace), for frames both ways.
  base::UniqueFd FarSocket() const {
    base::UniqueFd fd;
    RunIn(far_ns_, [&] {
      fd.reset(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL)));
      ASSERT_TRUE(fd.valid());
      sockaddr_ll sll{};
      sll.sll_family = AF_PACKET;
      sll.sll_protocol = htons(ETH_P_ALL);
      sll.sll_ifindex = int(::if_nametoindex(far_.c_str()));
      ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sll), sizeof(sll)), 0);
    });
    return fd;
  }

  static void SendFrame(int fd, const std::vector<uint8_t>& frame) {
    ASSERT_EQ(::send(fd, frame.data(), frame.size(), 0), ssize_t(frame.size()));
  }

  // The first frame caught on `fd` (outgoing copies left out) that `want` accepts, within
  // `limit`.
  static std::optional<std::vector<uint8_t>> CatchFrame(
      int fd, const std::function<bool(const std::vector<uint8_t>&)>& want,
      std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::vector<uint8_t> buf(4096);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_ll from{};
      socklen_t len = sizeof(from);
      ssize_t n =
          ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
      std::vector<uint8_t> frame(buf.begin(), buf.begin() + n);
      if (want(frame)) return frame;
    }
    return std::nullopt;
  }

 private:
  static void Ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = tavelo::testing::Run(argv);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  std::string near_ns_, far_ns_, near_, far_;
};

// An Ethernet frame: destination, source, EtherType, payload.
inline std::vector<uint8_t> EthFrame(const Mac& dst, const Mac& src, uint16_t type,
                                     const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> f(dst.begin(), dst.end());
  f.insert(f.end(), src.begin(), src.end());
  f.push_back(uint8_t(type >> 8));
  f.push_back(uint8_t(type));
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

}  // namespace tavelo::dataplane::afxdp::testing
