// Stream delivery, connection flow control, datagram refusals and closing of the QUIC
// adapter over loopback (ngtcp2 on both ends; quic_interop_test.cpp has the other peer).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/unique_fd.h"
#include "testutil/lossy_proxy.h"
#include "testutil/quic_pairs.h"
#include "testutil/test_pki.h"
#include "testutil/testutil.h"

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
  tavelo::testing::QuicPairs pairs_;
};

// Our listener and dialler under chosen QUIC settings.
class QuicTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = pki_.MakeCA("mesh");
    ca_ = ca.cert.string();
    server_ = pki_.MakeLeaf("server", ca, tavelo::testing::MeshNode("/CN=node-server"));
    client_ = pki_.MakeLeaf("client", ca, tavelo::testing::MeshNode("/CN=node-client"));
    quic_.initial_packet_size = 1433;
  }
  std::unique_ptr<QuicListener> Listen(QuicConfig q) {
    auto tls = serverTLSConfig({ca_, server_.cert, server_.key});
    auto ep = NewEndpoint(loop_, &*tls, q);
    auto l = (*ep)->Listen("127.0.0.1:0");
    EXPECT_TRUE(l) << l.error().message();
    return l ? std::move(*l) : nullptr;
  }
  Result<std::shared_ptr<QuicConnection>> Dial(const std::string& addr, QuicConfig q) {
    auto tls = clientTLSConfig({ca_, client_.cert, client_.key});
    auto ep = NewEndpoint(loop_, &*tls, q);
    return (*ep)->Dial({}, addr);
  }

  QuicLoop loop_;  // first: outlives every listener and connection of a test
  tavelo::testing::TestPki pki_;
  std::string ca_;
  tavelo::testing::CertFiles server_, client_;
  QuicConfig quic_;
};

// The datagrams queued behind the one a reader waited for are taken without a wait, in
// their order and never more than asked for.
TEST_F(QuicStreamTest, ReceiveWaitingTakesTheQueuedDatagramsInOrder) {
  auto [client, server] = pairs_.Pair();
  std::vector<PacketPool::Handle> none;
  EXPECT_EQ(server->ReceiveWaiting(none, 8), 0u) << "nothing waits yet";
  for (uint8_t i = 0; i < 5; ++i) ASSERT_TRUE(client->SendDatagram(Pattern(50, i)));
  auto first = server->ReceivePacket();
  ASSERT_TRUE(first) << first.error().message();
  std::vector<PacketPool::Handle> got;
  got.push_back(std::move(*first));
  ASSERT_TRUE(tavelo::testing::WaitFor([&] {
    const size_t before = got.size();
    const size_t n = server->ReceiveWaiting(got, 2);
    EXPECT_LE(n, 2u);
    EXPECT_EQ(got.size(), before + n);
    return got.size() >= 5;
  }));
  ASSERT_EQ(got.size(), 5u);
  for (uint8_t i = 0; i < 5; ++i) {
    auto d = got[i]->data();
    EXPECT_EQ(std::vector<uint8_t>(d.begin(), d.end()), Pattern(50, i)) << int(i);
  }
  EXPECT_EQ(server->ReceiveWaiting(got, 8), 0u);
}

// A datagram that cannot go is refused with its reason, never reported sent; one that never
// fits does not hold back those behind it.
TEST_F(QuicTransportTest, RefusedDatagramsSayWhy) {
  QuicConfig no_datagrams = quic_;
  no_datagrams.enable_datagrams = false;
  struct Case {
    const char* name;
    QuicConfig server;
    size_t size;
    std::string_view code;
  } cases[] = {
      {"peer takes none", no_datagrams, 10, kDatagramUnsupported},
      {"beyond one packet", quic_, 1434, kDatagramTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = Listen(c.server);
    auto conn = Dial(l->Address(), quic_);
    ASSERT_TRUE(conn) << conn.error().message();
    auto accepted = l->Accept();
    ASSERT_TRUE(accepted);
    auto sent = (*conn)->SendDatagram(std::vector<uint8_t>(c.size, 7));
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().is(c.code)) << sent.error().message();
    EXPECT_TRUE((*conn)->Alive());
  }

  // A burst far beyond what the congestion window lets out: the excess is refused as
  // congestion, and what was taken arrives.
  auto l = Listen(quic_);
  auto conn = Dial(l->Address(), quic_);
  ASSERT_TRUE(conn);
  auto server = l->Accept();
  ASSERT_TRUE(server);
  const std::vector<uint8_t> full((*conn)->MaxDatagramSize(), 9);
  size_t taken = 0, congested = 0;
  for (int i = 0; i < 1000; ++i) {
    auto sent = (*conn)->SendDatagram(full);
    if (sent) {
      ++taken;
    } else {
      ASSERT_TRUE(sent.error().is(kDatagramCongestion)) << sent.error().message();
      ++congested;
    }
  }
  EXPECT_GT(congested, 0u);
  // What was taken does go out.
  auto got = (*server)->ReceiveDatagram();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), full.size());
}

// A close that the peer lost is sent again when the peer's next packets arrive, on either
// side, so the peer learns of it long before its idle timeout.
TEST_F(QuicTransportTest, LostCloseIsAnsweredInTheClosingPeriod) {
  for (bool server_closes : {true, false}) {
    SCOPED_TRACE(server_closes ? "server closes" : "client closes");
    auto l = Listen(quic_);
    tavelo::testing::LossyUdpProxy proxy(l->Address(), {}, pki_.Path("proxy.log"));
    ASSERT_FALSE(proxy.address().empty()) << proxy.Log();
    auto client = Dial(proxy.address(), quic_);
    ASSERT_TRUE(client) << client.error().message();
    auto server = l->Accept();
    ASSERT_TRUE(server);
    auto closer = server_closes ? *server : *client;
    auto other = server_closes ? *client : *server;
    ASSERT_EQ(proxy.Ask(server_closes ? "drop-next down 1" : "drop-next up 1"), "ok");
    closer->CloseWithError(5, "closed early");
    ASSERT_TRUE(other->SendDatagram(std::vector<uint8_t>{1}));
    ASSERT_TRUE(other->WaitClosed(2000ms));
    auto info = other->Closed();
    EXPECT_TRUE(info->remote);
    EXPECT_EQ(info->code, 5u);
    EXPECT_EQ(info->reason, "closed early");
  }
}

// Handshakes that finish after the listener closed are closed, not left to the idle timeout.
TEST_F(QuicTransportTest, HandshakesFinishingAfterTheListenerClosedAreClosed) {
  quic_.handshake_idle_timeout = 2s;  // dials that never reach the listener end soon
  auto l = Listen(quic_);
  const std::string addr = l->Address();
  std::vector<std::future<Result<std::shared_ptr<QuicConnection>>>> dials;
  for (int i = 0; i < 16; ++i) {
    dials.push_back(std::async(std::launch::async, [&] { return Dial(addr, quic_); }));
  }
  // Closed while the other handshakes are under way.
  auto first = l->Accept();
  ASSERT_TRUE(first);
  l->Close();
  (*first)->CloseWithError(0, "done");  // the one accepted is closed by its owner
  for (auto& d : dials) {
    auto conn = d.get();
    if (!conn) continue;  // refused at the close: fine
    EXPECT_TRUE((*conn)->WaitClosed(5000ms)) << "a dialled connection stayed open";
  }
}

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

// Streams share the connection: a stream that always has more to send does not hold back a
// short one opened after it.
TEST_F(QuicStreamTest, ABusyStreamDoesNotStarveAnother) {
  auto [client, server] = pairs_.Pair();
  constexpr size_t kBulk = 16 * kMiB;
  auto bulk = client->OpenStreamSync();
  ASSERT_TRUE(bulk);
  std::atomic<size_t> bulk_received{0};
  // One write: the bulk stream always has more queued than the path takes at once.
  const auto bulk_data = Pattern(kBulk, 1);
  std::jthread bulk_writer([&] {
    if ((*bulk)->Write(bulk_data)) (*bulk)->Close();
  });
  auto bulk_in = server->AcceptStream({}, Clock::now() + 10s);
  ASSERT_TRUE(bulk_in);
  std::jthread bulk_reader([&] {
    std::vector<uint8_t> buf(kMiB);
    (*bulk_in)->SetDeadline(Clock::now() + 60s);
    for (;;) {
      auto n = (*bulk_in)->Read(buf);
      if (!n || *n == 0) return;
      bulk_received += *n;
    }
  });
  // The short stream starts while the bulk one is under way.
  const auto bound = Clock::now() + 10s;
  while (bulk_received.load() == 0 && Clock::now() < bound) std::this_thread::yield();
  auto small = client->OpenStreamSync();
  ASSERT_TRUE(small);
  ASSERT_TRUE((*small)->Write(std::vector<uint8_t>{'h', 'i'}));
  (*small)->Close();
  auto small_in = server->AcceptStream({}, Clock::now() + 10s);
  ASSERT_TRUE(small_in) << small_in.error().message();
  (*small_in)->SetDeadline(Clock::now() + 10s);
  EXPECT_EQ(ReadToEnd(**small_in).size(), 2u);
  EXPECT_LT(bulk_received.load(), kBulk / 2) << "the short stream waited for the bulk one";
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

// Junk UDP of every shape: anyone can send it to the listener, and the remote address of a
// dialled connection can send it back.
namespace junk {

std::vector<std::vector<uint8_t>> Shapes() {
  std::vector<std::vector<uint8_t>> out;
  out.push_back({});              // empty
  out.push_back({0x40});          // one byte, short header bit
  out.push_back({0xc0});          // one byte, long header bit
  out.push_back(Pattern(24, 7));  // short-header junk
  out.back()[0] = 0x40;
  std::vector<uint8_t> lng = {0xc0, 0, 0, 0, 1, 20};  // long header, dcid longer than the packet
  out.push_back(lng);
  lng = {0xc3, 0, 0, 0, 1, 8, 1, 2, 3, 4, 5, 6, 7, 8, 255};  // scid length beyond the end
  out.push_back(lng);
  std::vector<uint8_t> init = Pattern(1200, 3);  // an Initial-sized long header full of junk
  init[0] = 0xc0;
  init[1] = init[2] = init[3] = 0;
  init[4] = 1;
  init[5] = 8;
  out.push_back(init);
  out.push_back(Pattern(65000, 9));  // oversize
  return out;
}

base::UniqueFd UdpSocket4() {
  base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  return fd;
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  return to;
}

uint16_t PortOf(const std::string& address) {
  return static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

}  // namespace junk

TEST_F(QuicTransportTest, ListenerShrugsOffJunkUdp) {
  auto l = Listen(quic_);
  ASSERT_TRUE(l);
  auto fd = junk::UdpSocket4();
  auto to = junk::Loopback(junk::PortOf(l->Address()));
  for (const auto& j : junk::Shapes()) {
    ASSERT_GE(
        ::sendto(fd.get(), j.data(), j.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  }
  // The junk is queued ahead of this handshake on the listener's one socket.
  auto c = Dial(l->Address(), quic_);
  ASSERT_TRUE(c) << c.error().message();
  auto s = l->Accept();
  ASSERT_TRUE(s);
  ASSERT_TRUE((*c)->SendDatagram(Pattern(100, 1)));
  auto d = (*s)->ReceiveDatagram();
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, Pattern(100, 1));
}

// A short-header packet for a connection id the listener does not know gets a stateless
// reset: one byte shorter than the packet (so two endpoints cannot loop), at most 43 bytes,
// and never below the 22 bytes a peer recognises (header byte, 5 random, 16 token).
TEST_F(QuicTransportTest, UnknownConnectionIdGetsAStatelessResetShorterThanItsPacket) {
  auto l = Listen(quic_);
  ASSERT_TRUE(l);
  auto fd = junk::UdpSocket4();
  auto to = junk::Loopback(junk::PortOf(l->Address()));
  struct Case {
    size_t sent;
    size_t reset;  // 0: none
  };
  for (auto c : {Case{200, 43}, Case{44, 43}, Case{40, 39}, Case{23, 22}, Case{22, 0}}) {
    SCOPED_TRACE(c.sent);
    auto pkt = Pattern(c.sent, static_cast<uint8_t>(c.sent));
    pkt[0] = 0x40;  // short header; the next 16 bytes are an unknown connection id
    ASSERT_GE(
        ::sendto(fd.get(), pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
        0);
    pollfd p{fd.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, c.reset ? 10000 : 300);
    if (c.reset == 0) {
      EXPECT_EQ(ready, 0) << "a packet too short for a smaller reset gets none";
      continue;
    }
    ASSERT_EQ(ready, 1);
    std::vector<uint8_t> buf(2048);
    ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
    EXPECT_EQ(n, static_cast<ssize_t>(c.reset));
    EXPECT_EQ(buf[0] & 0xc0, 0x40) << "looks like a short-header packet";
  }
}

TEST_F(QuicTransportTest, DialledConnectionShrugsOffJunkFromItsPeerAddress) {
  // A "server" that answers the client's Initial with junk of every shape.
  auto fake = junk::UdpSocket4();
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ASSERT_EQ(::getsockname(fake.get(), reinterpret_cast<sockaddr*>(&bound), &len), 0);
  std::stop_source stop;
  auto dial = std::async(std::launch::async, [&] {
    auto tls = clientTLSConfig({ca_, client_.cert, client_.key});
    auto q = quic_;
    q.handshake_idle_timeout = 20s;
    auto ep = NewEndpoint(loop_, &*tls, q);
    return (*ep)->Dial(stop.get_token(), "127.0.0.1:" + std::to_string(ntohs(bound.sin_port)));
  });
  std::vector<uint8_t> buf(65536);
  sockaddr_in client{};
  len = sizeof client;
  ASSERT_GT(
      ::recvfrom(fake.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&client), &len),
      0);
  for (const auto& j : junk::Shapes()) {
    ASSERT_GE(::sendto(fake.get(), j.data(), j.size(), 0, reinterpret_cast<sockaddr*>(&client),
                       sizeof client),
              0);
  }
  // The client, alive after the junk, sends its Initial again when its timer fires.
  pollfd p{fake.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  stop.request_stop();
  EXPECT_FALSE(dial.get().has_value());
}

}  // namespace
}  // namespace tavelo::dataplane
