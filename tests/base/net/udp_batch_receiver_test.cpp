#include "base/net/udp_batch_receiver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace tavelo::base {
namespace {

// A UDP socket bound to an ephemeral loopback port.
UniqueFd LoopbackSocket() {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

sockaddr_in AddressOf(const UniqueFd& fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  return a;
}

void SendTo(const UniqueFd& from, const sockaddr_in& to, const std::string& payload) {
  ASSERT_EQ(::sendto(from.get(), payload.data(), payload.size(), 0,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(payload.size()));
}

struct Got {
  std::string bytes;
  uint16_t sender_port;
  bool truncated;
  bool operator==(const Got&) const = default;
};

// Receives until `want` datagrams came or five seconds passed, checking that no call returns
// more than one batch.
std::vector<Got> ReceiveAll(UdpBatchReceiver& rx, const UniqueFd& fd, size_t want) {
  std::vector<Got> got;
  pollfd p{fd.get(), POLLIN, 0};
  while (got.size() < want && ::poll(&p, 1, 5000) == 1) {
    auto n = rx.Receive(fd.get());
    if (!n) {
      EXPECT_EQ(n.error(), EAGAIN);
      continue;
    }
    EXPECT_LE(*n, rx.batch());
    EXPECT_EQ(rx.size(), *n);
    for (size_t i = 0; i < *n; ++i) {
      auto d = rx[i];
      EXPECT_EQ(d.from_len, sizeof(sockaddr_in));
      EXPECT_EQ(d.from->sa_family, AF_INET);
      const auto* sin = reinterpret_cast<const sockaddr_in*>(d.from);
      EXPECT_EQ(ntohl(sin->sin_addr.s_addr), INADDR_LOOPBACK);
      got.push_back(
          {std::string(d.bytes.begin(), d.bytes.end()), ntohs(sin->sin_port), d.truncated});
    }
  }
  return got;
}

// Datagrams from two senders come back whole and in order, each with its sender, over as many
// batches as they need; one longer than its slot comes back as its start, marked truncated,
// and the datagrams after it are untouched.
TEST(UdpBatchReceiverTest, BatchesCarryEachDatagramWithItsSender) {
  struct Case {
    const char* name;
    size_t batch, slot;
    std::vector<std::pair<int, std::string>> sent;  // sender (0 or 1), payload
    std::vector<std::pair<int, std::string>> want;  // sender, bytes; truncated when shorter
  };
  const std::string big(3000, 'x');
  const std::vector<Case> cases = {
      {"one batch",
       8,
       512,
       {{0, "a1"}, {1, "b1"}, {0, "a2"}, {0, "a3"}, {1, std::string(512, 'b')}},
       {{0, "a1"}, {1, "b1"}, {0, "a2"}, {0, "a3"}, {1, std::string(512, 'b')}}},
      {"more than a batch",
       2,
       512,
       {{1, "b1"}, {0, "a1"}, {1, "b2"}, {0, "a2"}, {1, "b3"}},
       {{1, "b1"}, {0, "a1"}, {1, "b2"}, {0, "a2"}, {1, "b3"}}},
      {"longer than the slot",
       4,
       16,
       {{0, "short"}, {1, big}, {0, "after"}},
       {{0, "short"}, {1, big.substr(0, 16)}, {0, "after"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd rx_fd = LoopbackSocket();
    UniqueFd senders[] = {LoopbackSocket(), LoopbackSocket()};
    const uint16_t ports[] = {ntohs(AddressOf(senders[0]).sin_port),
                              ntohs(AddressOf(senders[1]).sin_port)};
    const sockaddr_in to = AddressOf(rx_fd);
    for (const auto& [from, payload] : c.sent) SendTo(senders[from], to, payload);

    UdpBatchReceiver rx(c.batch, c.slot);
    std::vector<Got> want;
    for (size_t i = 0; i < c.want.size(); ++i) {
      want.push_back({c.want[i].second, ports[c.want[i].first],
                      c.want[i].second.size() < c.sent[i].second.size()});
    }
    EXPECT_EQ(ReceiveAll(rx, rx_fd, want.size()), want);
    // Drained: the next call says so, and leaves no datagrams behind.
    auto empty = rx.Receive(rx_fd.get());
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), EAGAIN);
    EXPECT_EQ(rx.size(), 0u);
  }
}

// A connected socket whose peer has no listener: the kernel's port-unreachable comes back as
// ECONNREFUSED from the next receive, which the upstream forwarder relies on.
TEST(UdpBatchReceiverTest, ConnectedSocketReportsRefusal) {
  UniqueFd closed = LoopbackSocket();
  const sockaddr_in gone = AddressOf(closed);
  closed.reset();
  UniqueFd fd = LoopbackSocket();
  ASSERT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&gone), sizeof gone), 0);
  ASSERT_EQ(::send(fd.get(), "q", 1, 0), 1);

  UdpBatchReceiver rx(4, 512);
  pollfd p{fd.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  auto n = rx.Receive(fd.get());
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), ECONNREFUSED);
  EXPECT_EQ(rx.size(), 0u);
}

}  // namespace
}  // namespace tavelo::base
