// Batched UDP sends: runs of equal-sized packets leave as one GSO message and arrive as the
// datagrams they were, in order, also when the kernel refuses the run.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

#include "base/unique_fd.h"
#include "dataplane/quic/quic_io.h"

namespace tavelo::dataplane {
namespace {

TxBatch BatchOf(const std::vector<size_t>& lens) {
  TxBatch b;
  for (size_t len : lens) {
    uint8_t* slot = b.Slot(b.count);
    for (size_t k = 0; k < len; ++k) slot[k] = uint8_t(b.count * 31 + k);
    b.len[b.count++] = len;
  }
  return b;
}

std::vector<size_t> RunEnds(const TxBatch& b) {
  std::vector<size_t> ends;
  for (size_t i = 0; i < b.count; i = ends.back()) ends.push_back(GsoRunEnd(b, i));
  return ends;
}

TEST(GsoRunTest, EqualSizesEndedByAShorterPacketOrTheLimits) {
  struct Case {
    const char* name;
    std::vector<size_t> lens;
    std::vector<size_t> ends;
  };
  const Case cases[] = {
      {"one packet", {1200}, {1}},
      {"equal sizes", {1200, 1200, 1200}, {3}},
      {"a shorter one ends the run", {1200, 1200, 700, 1200}, {3, 4}},
      {"two shorter ones", {1200, 1200, 100, 100}, {3, 4}},
      {"a longer one starts a new run", {700, 1200, 1200}, {1, 3}},
      {"every slot, within the bytes", std::vector<size_t>(64, 1000), {64}},
      {"the byte limit cuts", std::vector<size_t>(60, 1400), {46, 60}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunEnds(BatchOf(c.lens)), c.ends);
  }
}

class UdpSendBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = OpenSocket(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ASSERT_TRUE(s) << s.error().message();
    sender_ = *s;
    receiver_ = base::UniqueFd(::socket(AF_INET, SOCK_DGRAM, 0));
    ASSERT_TRUE(receiver_.valid());
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(receiver_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(receiver_.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    to_ = udp::endpoint(asio::ip::make_address("127.0.0.1"), ntohs(a.sin_port));
  }

  // The next datagram as read, and the segment size the kernel reports with it when the
  // socket takes GRO (0 otherwise); empty after 2 s of nothing.
  std::vector<uint8_t> Receive(uint16_t* segment = nullptr) {
    pollfd p{receiver_.get(), POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) return {};
    std::vector<uint8_t> buf(65536);
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr h{};
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = control;
    h.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(receiver_.get(), &h, 0);
    if (n < 0) return {};
    buf.resize(size_t(n));
    if (segment) *segment = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c && segment; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(c), sizeof size);
        *segment = uint16_t(size);
      }
    }
    return buf;
  }

  void ExpectEveryPacketInOrder(const TxBatch& b) {
    for (size_t i = 0; i < b.count; ++i) {
      SCOPED_TRACE(i);
      auto got = Receive();
      ASSERT_EQ(got.size(), b.len[i]);
      EXPECT_EQ(std::memcmp(got.data(), b.Slot(i), got.size()), 0);
    }
  }

  asio::io_context io_;
  std::shared_ptr<UdpSocket> sender_;
  base::UniqueFd receiver_;
  udp::endpoint to_;
};

const std::vector<size_t> kMixed = {1200, 1200, 1200, 700, 1200, 500, 500, 300, 1300};

TEST_F(UdpSendBatchTest, EveryPacketArrivesAsItWasInOrder) {
  TxBatch b = BatchOf(kMixed);
  sender_->SendBatch(b, to_);
  ExpectEveryPacketInOrder(b);
  EXPECT_TRUE(sender_->gso.load());
}

TEST_F(UdpSendBatchTest, ARunCrossesTheStackAsOneMessage) {
  // A socket that takes GRO gets a GSO message whole, with its segment size.
  int on = 1;
  ASSERT_EQ(::setsockopt(receiver_.get(), SOL_UDP, UDP_GRO, &on, sizeof on), 0);
  TxBatch b = BatchOf(kMixed);
  sender_->SendBatch(b, to_);
  struct Message {
    size_t bytes;
    uint16_t segment;
  };
  const Message want[] = {{4300, 1200}, {1700, 1200}, {800, 500}, {1300, 0}};
  std::vector<uint8_t> all;
  for (const auto& w : want) {
    uint16_t segment = 0;
    auto got = Receive(&segment);
    ASSERT_EQ(got.size(), w.bytes);
    EXPECT_EQ(segment, w.segment);
    all.insert(all.end(), got.begin(), got.end());
  }
  std::vector<uint8_t> sent;
  for (size_t i = 0; i < b.count; ++i) sent.insert(sent.end(), b.Slot(i), b.Slot(i) + b.len[i]);
  EXPECT_EQ(all, sent);
}

TEST_F(UdpSendBatchTest, ARunTheKernelRefusesGoesOneByOne) {
  // Without UDP checksums the kernel refuses every GSO message (EINVAL); the packets must
  // still all go, in order, and segmentation stays on for the runs it does take.
  int on = 1;
  ASSERT_EQ(::setsockopt(sender_->fd, SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
  TxBatch b = BatchOf(kMixed);
  sender_->SendBatch(b, to_);
  ExpectEveryPacketInOrder(b);
  EXPECT_TRUE(sender_->gso.load());
}

}  // namespace
}  // namespace tavelo::dataplane
