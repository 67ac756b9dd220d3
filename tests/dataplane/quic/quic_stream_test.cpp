// Stream delivery and connection flow control of the QUIC adapter over loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "dataplane/quic_pairs.h"

namespace tavelo::dataplane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kMiB = 1 << 20;

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + seed);
  return v;
}

// Reads until the peer's FIN; an error fails the test.
std::vector<uint8_t> ReadToEnd(QuicStream& s) {
  std::vector<uint8_t> got, buf(65536);
  for (;;) {
    auto n = s.Read(buf);
    EXPECT_TRUE(n) << n.error().message() << " after " << got.size() << " bytes";
    if (!n || *n == 0) return got;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

class QuicStreamTest : public ::testing::Test {
 protected:
  testing::QuicPairs pairs_;
};

// A stream closed for writing delivers everything it was given, whether or not its handle
// is still held, and before the peer has finished its own side.
TEST_F(QuicStreamTest, ClosedStreamDeliversAfterItsHandleIsReleased) {
  auto [client, server] = pairs_.Pair();
  for (int round = 0; round < 2; ++round) {
    const auto payload = Pattern(kMiB, static_cast<uint8_t>(round));
    auto cs = client->OpenStreamSync();
    ASSERT_TRUE(cs);
    ASSERT_TRUE((*cs)->Write(std::vector<uint8_t>{'g', 'o'}));
    auto ss = server->AcceptStream({}, Clock::now() + 10s);
    ASSERT_TRUE(ss) << ss.error().message();
    std::array<uint8_t, 2> go;
    ASSERT_TRUE((*ss)->ReadFull(go));
    ASSERT_TRUE((*ss)->Write(payload));
    (*ss)->Close();
    ss->reset();  // released while the client has not sent its FIN

    (*cs)->SetDeadline(Clock::now() + 20s);
    auto got = ReadToEnd(**cs);
    EXPECT_EQ(got.size(), payload.size());
    EXPECT_TRUE(got == payload);
  }
}

// Every byte the peer sent is given back to the connection's flow-control window once the
// application has it or has let it go: after more streams than the connection window
// holds, the next stream still flows.
enum class Consume { kReleaseBuffered, kReadAfterStreamEnded };

class QuicFlowCreditTest : public QuicStreamTest, public ::testing::WithParamInterface<Consume> {};

TEST_P(QuicFlowCreditTest, CreditReturnsForEveryStream) {
  auto [client, server] = pairs_.Pair();
  const auto payload = Pattern(kMiB, 5);
  // The connection window is 4 MiB: six streams of 1 MiB need credit back from each.
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    auto ss = server->OpenStreamSync();
    ASSERT_TRUE(ss);
    (*ss)->SetDeadline(Clock::now() + 10s);
    ASSERT_TRUE((*ss)->Write(payload));
    auto cs = client->AcceptStream({}, Clock::now() + 10s);
    ASSERT_TRUE(cs) << cs.error().message();
    if (GetParam() == Consume::kReadAfterStreamEnded) (*cs)->Close();
    // Waits until the client has every byte (acknowledged as one chunk).
    auto acked = (*ss)->Write({});
    ASSERT_TRUE(acked) << acked.error().message();
    if (GetParam() == Consume::kReleaseBuffered) {
      cs->reset();
      continue;
    }
    (*ss)->Close();
    // Sent after the FIN: once it arrives, the stream has ended on the client.
    ASSERT_TRUE(server->SendDatagram(std::vector<uint8_t>{1}));
    ASSERT_TRUE(client->ReceiveDatagram());
    (*cs)->SetDeadline(Clock::now() + 10s);
    EXPECT_EQ(ReadToEnd(**cs).size(), payload.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Both, QuicFlowCreditTest,
                         ::testing::Values(Consume::kReleaseBuffered,
                                           Consume::kReadAfterStreamEnded),
                         [](const auto& info) {
                           return info.param == Consume::kReleaseBuffered ? "ReleaseBuffered"
                                                                          : "ReadAfterStreamEnded";
                         });

}  // namespace
}  // namespace tavelo::dataplane
