// Our QUIC endpoint against quic-go, an implementation that shares none of its code, with
// the mesh's TLS settings on both sides. The quic-go side is tests/support/quic_peer,
// driven line by line; only the public connection and endpoint API is used on ours.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "base/crypto/crypto.h"
#include "base/text.h"
#include "dataplane/conn/quic_endpoint.h"
#include "dataplane/conn/quic_hybrid.h"
#include "dataplane/quic/quic_connection.h"
#include "dataplane/seal/hybrid_session.h"
#include "testutil/line_process.h"
#include "testutil/lossy_proxy.h"
#include "testutil/test_pki.h"
#include "testutil/testutil.h"

namespace tavelo::dataplane {
namespace {

using namespace std::chrono_literals;
using tavelo::testing::CertFiles;
using tavelo::testing::MeshNode;
using tavelo::testing::TestPki;

constexpr size_t kMiB = 1 << 20;
// quic-go 0.29 announces max_datagram_frame_size 1220: one type byte and a two-byte length
// leave 1217 bytes of datagram.
constexpr size_t kPeerMaxDatagram = 1217;
// The largest datagram quic-go fits into its fixed 1252-byte packets towards us (short
// header with our 16-byte connection id, packet number, tag, frame header).
constexpr size_t kPeerLargestSent = 1212;

// Byte i of a test payload; tests/support/quic_peer computes the same.
uint8_t Pattern(uint64_t i, uint32_t seed) {
  return uint8_t((uint32_t(i) * 2654435761u + seed) >> 24);
}

std::vector<uint8_t> Payload(size_t n, uint32_t seed) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = Pattern(i, seed);
  return out;
}

std::string Hex(std::span<const uint8_t> b) { return b.empty() ? "-" : base::HexEncode(b); }

std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  if (hex == "-") return out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// The next datagram on our side, or an error once `limit` has passed.
Result<std::vector<uint8_t>> ReceiveWithin(QuicConnection& conn, std::chrono::milliseconds limit) {
  std::stop_source stop;
  std::jthread timer([&](std::stop_token st) {
    std::mutex m;
    std::unique_lock lock(m);
    std::condition_variable_any().wait_for(lock, st, limit, [] { return false; });
    stop.request_stop();
  });
  return conn.ReceiveDatagram(stop.get_token());
}

// The quic-go peer process.
class GoPeer {
 public:
  GoPeer(const std::string& ca, const CertFiles& own, const std::filesystem::path& log)
      : proc_({TAVELO_QUIC_PEER, "-ca", ca, "-cert", own.cert.string(), "-key", own.key.string()},
              log) {}

  std::string Ask(const std::string& cmd, std::chrono::milliseconds limit = 30s) {
    return proc_.Ask(cmd, limit);
  }
  // The reply's text after "ok"; a failed command fails the test.
  std::string Ok(const std::string& cmd, std::chrono::milliseconds limit = 30s) {
    std::string reply = proc_.Ask(cmd, limit);
    if (reply.rfind("ok", 0) != 0) {
      ADD_FAILURE() << cmd.substr(0, 80) << " -> " << reply << "\npeer log:\n" << proc_.Log();
      return {};
    }
    return reply.size() > 3 ? reply.substr(3) : std::string();
  }

 private:
  tavelo::testing::LineProcess proc_;
};

// Who opens the connection.
enum class Dialler { kOurs, kPeer };

std::string Name(const ::testing::TestParamInfo<Dialler>& info) {
  return info.param == Dialler::kOurs ? "WeDial" : "PeerDials";
}

class InteropBase : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = pki_.MakeCA("interop");
    ca_ = ca.cert.string();
    ours_ = pki_.MakeLeaf("ours", ca, MeshNode("/CN=node-ours"));
    theirs_ = pki_.MakeLeaf("theirs", ca, MeshNode("/CN=node-go"));
    peer_.emplace(ca_, theirs_, pki_.Path("peer.log"));
    quic_.initial_packet_size = 1433;  // the agent's default mtu setting
  }

  // A connection between our endpoint and the peer, opened by `who`.
  std::shared_ptr<QuicConnection> Connect(Dialler who) {
    if (who == Dialler::kOurs) {
      std::string addr = peer_->Ok("listen 127.0.0.1:0");
      auto accepted = std::async(std::launch::async, [&] { return peer_->Ok("accept 20000"); });
      auto tls = clientTLSConfig({ca_, ours_.cert, ours_.key});
      EXPECT_TRUE(tls) << tls.error().message();
      auto ep = NewEndpoint(loop_, &*tls, quic_);
      auto conn = (*ep)->Dial({}, addr);
      accepted.get();
      EXPECT_TRUE(conn) << conn.error().message();
      return conn ? *conn : nullptr;
    }
    auto tls = serverTLSConfig({ca_, ours_.cert, ours_.key});
    EXPECT_TRUE(tls) << tls.error().message();
    auto ep = NewEndpoint(loop_, &*tls, quic_);
    auto l = (*ep)->Listen("127.0.0.1:0");
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    auto dialled =
        std::async(std::launch::async, [&] { return peer_->Ok("dial " + listener_->Address()); });
    auto conn = listener_->Accept();
    dialled.get();
    EXPECT_TRUE(conn) << conn.error().message();
    return conn ? *conn : nullptr;
  }

  // Sends `data` on our side until the peer reports it (datagrams may be lost).
  void ExpectPeerReceives(QuicConnection& conn, const std::vector<uint8_t>& data) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      auto sent = conn.SendDatagram(data);
      ASSERT_TRUE(sent) << sent.error().message();
      std::string reply = peer_->Ask("dgram-recv 1000");
      if (reply == "ok " + Hex(data)) return;
      ASSERT_EQ(reply, "err timeout") << "size " << data.size();
    }
    ADD_FAILURE() << "datagram of " << data.size() << " bytes never reached the peer";
  }

  void ExpectWeReceive(QuicConnection& conn, const std::vector<uint8_t>& data) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      ASSERT_EQ(peer_->Ask("dgram-send " + Hex(data)), "ok") << "size " << data.size();
      auto got = ReceiveWithin(conn, 1s);
      if (got) {
        EXPECT_EQ(*got, data);
        return;
      }
    }
    ADD_FAILURE() << "datagram of " << data.size() << " bytes never reached us";
  }

  QuicLoop loop_;  // first: outlives every connection and listener of a test
  TestPki pki_;
  std::string ca_;
  CertFiles ours_, theirs_;
  std::optional<GoPeer> peer_;
  QuicConfig quic_;
  std::unique_ptr<QuicListener> listener_;
};

class QuicInteropTest : public InteropBase, public ::testing::WithParamInterface<Dialler> {};

TEST_P(QuicInteropTest, HandshakeUnderMeshTls) {
  auto conn = Connect(GetParam());
  ASSERT_TRUE(conn);
  auto st = conn->State();
  EXPECT_EQ(st.tls_version, 772);
  EXPECT_EQ(st.alpn, "TAVELO");
  ASSERT_FALSE(st.peer_certificates.empty());
  EXPECT_EQ(st.peer_certificates.front().common_name, "node-go");
  EXPECT_TRUE(verifyPeerCertificateIdentity(conn.get(), "node-go"));
  EXPECT_EQ(peer_->Ok("state"), "tls=304 alpn=TAVELO cn=node-ours datagrams=true");
}

TEST_P(QuicInteropTest, ExporterIsEqualOnBothEnds) {
  auto conn = Connect(GetParam());
  ASSERT_TRUE(conn);
  auto context = base::AsBytes(hybrid::kBindingContext);
  auto ours = conn->ExportKeyingMaterial(hybrid::kBindingLabel, context, 32);
  ASSERT_TRUE(ours) << ours.error().message();
  EXPECT_EQ(Hex(*ours),
            peer_->Ok(fmt::format("export {} {} 32", hybrid::kBindingLabel, Hex(context))));
  auto other = conn->ExportKeyingMaterial("other-label", {}, 48);
  ASSERT_TRUE(other);
  EXPECT_EQ(Hex(*other), peer_->Ok("export other-label - 48"));
  EXPECT_NE(Hex(*ours), Hex(std::span(*other).first(32)));
}

TEST_P(QuicInteropTest, DatagramsBothWaysUpToWhatTheReceiverTakes) {
  auto conn = Connect(GetParam());
  ASSERT_TRUE(conn);
  for (size_t n : {size_t{1}, size_t{600}, kPeerMaxDatagram})
    ExpectPeerReceives(*conn, Payload(n, 1));
  for (size_t n : {size_t{1}, size_t{600}, kPeerLargestSent}) ExpectWeReceive(*conn, Payload(n, 2));
}

// quic-go takes smaller datagrams than our packets carry and closes the connection on a
// larger one: we must refuse it up front.
TEST_P(QuicInteropTest, DatagramAtOurFullSizeIsDeliveredOrRefused) {
  auto conn = Connect(GetParam());
  ASSERT_TRUE(conn);
  const size_t full = conn->MaxDatagramSize();
  ASSERT_GT(full, kPeerMaxDatagram);
  auto sent = conn->SendDatagram(Payload(full, 3));
  // A datagram the peer can never take must be refused here, and the connection live on.
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().is(kDatagramTooLarge)) << sent.error().message();
  ExpectPeerReceives(*conn, Payload(kPeerMaxDatagram, 4));
  EXPECT_TRUE(conn->Alive());
}

TEST_P(QuicInteropTest, OneMiBStreamEachWayWithFin) {
  auto conn = Connect(GetParam());
  ASSERT_TRUE(conn);
  const auto ours = Payload(kMiB, 11);

  // Ours to the peer.
  auto stream = conn->OpenStreamSync();
  ASSERT_TRUE(stream) << stream.error().message();
  auto writer = std::async(std::launch::async, [&] {
    auto w = (*stream)->Write(ours);
    (*stream)->Close();
    return w;
  });
  // quic-go announces a stream only once its first frame arrives.
  std::string id = peer_->Ok("accept-stream 10000");
  EXPECT_EQ(peer_->Ok("drain " + id + " 30000"), fmt::format("{} {}", kMiB, base::Sha256Hex(ours)));
  auto written = writer.get();
  EXPECT_TRUE(written) << written.error().message();

  // The peer to ours.
  std::string back = peer_->Ok("open");
  auto filled = std::async(std::launch::async, [&] {
    peer_->Ok(fmt::format("fill {} {} 12", back, kMiB));
    peer_->Ok("fin " + back);
  });
  auto incoming = conn->AcceptStream({}, std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(incoming) << incoming.error().message();
  (*incoming)->SetDeadline(std::chrono::steady_clock::now() + 30s);
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto n = (*incoming)->Read(buf);
    ASSERT_TRUE(n) << n.error().message() << " after " << got.size();
    if (*n == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + *n);
  }
  filled.get();
  EXPECT_EQ(got.size(), kMiB);
  EXPECT_TRUE(got == Payload(kMiB, 12));
}

TEST_P(QuicInteropTest, CloseCodeAndReasonReachTheFarSide) {
  {
    auto conn = Connect(GetParam());
    ASSERT_TRUE(conn);
    conn->CloseWithError(42, "closed by ours");
    EXPECT_EQ(peer_->Ok("wait-closed 5000"), "app remote=true code=42 reason=closed by ours");
  }
  auto conn = Connect(GetParam());
  ASSERT_TRUE(conn);
  EXPECT_EQ(peer_->Ok("close 7 closed by quic-go"), "");
  ASSERT_TRUE(conn->WaitClosed(5000ms));
  auto info = conn->Closed();
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->remote);
  EXPECT_TRUE(info->application);
  EXPECT_EQ(info->code, 7u);
  EXPECT_EQ(info->reason, "closed by quic-go");
}

// The peer's half of the hybrid handshake runs in this process over quic-go's stream and
// exporter: the handshake code is ours on both ends, the transport is not.
class PeerStream : public hybrid::Stream {
 public:
  PeerStream(GoPeer& peer, std::string id) : peer_(peer), id_(std::move(id)) {}
  void Close() override { peer_.Ask("fin " + id_); }
  Result<size_t> Read(std::span<uint8_t> buf) override {
    auto reply = peer_.Ask(fmt::format("read {} {} {}", id_, buf.size(), MillisLeft()));
    if (reply.rfind("ok ", 0) != 0) return fail(reply);
    auto bytes = FromHex(reply.substr(3));
    if (bytes.empty()) return fail("EOF");
    std::copy(bytes.begin(), bytes.end(), buf.begin());
    return bytes.size();
  }
  void SetDeadline(std::chrono::steady_clock::time_point d) override { deadline_ = d; }
  Result<void> Write(std::span<const uint8_t> data) override {
    auto reply = peer_.Ask(fmt::format("write {} {}", id_, Hex(data)));
    if (reply != "ok") return fail(reply);
    return {};
  }

 private:
  long MillisLeft() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    return std::max<long>(1, std::min<long>(left.count(), 60000));
  }
  GoPeer& peer_;
  std::string id_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
};

class PeerConnection : public hybrid::Connection {
 public:
  explicit PeerConnection(GoPeer& peer) : peer_(peer) {}
  Result<std::unique_ptr<hybrid::Stream>> AcceptStream(std::stop_token) override {
    return Stream(peer_.Ask("accept-stream 10000"));
  }
  Result<std::unique_ptr<hybrid::Stream>> OpenStreamSync(std::stop_token) override {
    return Stream(peer_.Ask("open"));
  }
  Result<std::vector<uint8_t>> ExportKeyingMaterial(std::string_view label,
                                                    std::span<const uint8_t> context,
                                                    size_t length) override {
    auto reply = peer_.Ask(fmt::format("export {} {} {}", label, Hex(context), length));
    if (reply.rfind("ok ", 0) != 0) return fail(reply);
    return FromHex(reply.substr(3));
  }

 private:
  Result<std::unique_ptr<hybrid::Stream>> Stream(const std::string& reply) {
    if (reply.rfind("ok ", 0) != 0) return fail(reply);
    return std::make_unique<PeerStream>(peer_, reply.substr(3));
  }
  GoPeer& peer_;
};

TEST_P(QuicInteropTest, HybridHandshakeAcrossImplementations) {
  auto conn = Connect(GetParam());
  ASSERT_TRUE(conn);
  // The side that accepted the QUIC connection is the hybrid server.
  const bool we_serve = GetParam() == Dialler::kPeer;
  auto wrapped = WrapConnection(conn, std::chrono::steady_clock::now() + 10s);
  auto ours = std::async(std::launch::async,
                         [&] { return hybrid::Handshake({}, wrapped.get(), we_serve, 10s); });
  PeerConnection peer_conn(*peer_);
  auto theirs = hybrid::Handshake({}, &peer_conn, !we_serve, 10s);
  auto our_session = ours.get();
  ASSERT_TRUE(our_session) << our_session.error().message();
  ASSERT_TRUE(theirs) << theirs.error().message();

  // Sealed datagrams cross in both directions and open on the far side.
  for (uint32_t i = 0; i < 3; ++i) {
    auto frame = Payload(100 + 400 * i, i);
    auto sealed = (*our_session)->Encrypt(frame);
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(conn->SendDatagram(*sealed));
    std::string reply = peer_->Ok("dgram-recv 5000");
    auto opened = (*theirs)->Decrypt(FromHex(reply));
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, frame);

    auto back = (*theirs)->Encrypt(frame);
    ASSERT_TRUE(back);
    ASSERT_EQ(peer_->Ask("dgram-send " + Hex(*back)), "ok");
    auto got = ReceiveWithin(*conn, 5s);
    ASSERT_TRUE(got) << got.error().message();
    auto plain = (*our_session)->Decrypt(*got);
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(*plain, frame);
  }
}

// Through a proxy that drops and reorders packets: we dial the peer's listener.
class QuicLossyInteropTest : public InteropBase {
 protected:
  std::shared_ptr<QuicConnection> ConnectThroughProxy(tavelo::testing::LossyUdpProxy::Options o) {
    std::string target = peer_->Ok("listen 127.0.0.1:0");
    proxy_.emplace(target, o, pki_.Path("proxy.log"));
    EXPECT_FALSE(proxy_->address().empty()) << proxy_->Log();
    auto accepted = std::async(std::launch::async, [&] { return peer_->Ok("accept 20000"); });
    auto tls = clientTLSConfig({ca_, ours_.cert, ours_.key});
    auto ep = NewEndpoint(loop_, &*tls, quic_);
    auto conn = (*ep)->Dial({}, proxy_->address());
    accepted.get();
    EXPECT_TRUE(conn) << conn.error().message();
    return conn ? *conn : nullptr;
  }
  std::optional<tavelo::testing::LossyUdpProxy> proxy_;
};

TEST_F(QuicLossyInteropTest, OneMiBStreamEachWayThroughLossAndReordering) {
  auto conn = ConnectThroughProxy({.drop = 0.03, .reorder = 0.05, .seed = 7});
  ASSERT_TRUE(conn);
  const auto ours = Payload(kMiB, 21);
  auto stream = conn->OpenStreamSync();
  ASSERT_TRUE(stream) << stream.error().message();
  auto writer = std::async(std::launch::async, [&] {
    auto w = (*stream)->Write(ours);
    (*stream)->Close();
    return w;
  });
  std::string id = peer_->Ok("accept-stream 20000");
  EXPECT_EQ(peer_->Ok("drain " + id + " 60000", 90s),
            fmt::format("{} {}", kMiB, base::Sha256Hex(ours)));
  EXPECT_TRUE(writer.get());

  std::string back = peer_->Ok("open");
  auto filled = std::async(std::launch::async, [&] {
    peer_->Ok(fmt::format("fill {} {} 22", back, kMiB), 90s);
    peer_->Ok("fin " + back);
  });
  auto incoming = conn->AcceptStream({}, std::chrono::steady_clock::now() + 20s);
  ASSERT_TRUE(incoming) << incoming.error().message();
  (*incoming)->SetDeadline(std::chrono::steady_clock::now() + 60s);
  std::vector<uint8_t> got, buf(65536);
  for (;;) {
    auto n = (*incoming)->Read(buf);
    ASSERT_TRUE(n) << n.error().message() << " after " << got.size();
    if (*n == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + *n);
  }
  filled.get();
  EXPECT_TRUE(got == Payload(kMiB, 22)) << got.size();
  // The proxy did drop and reorder along the way.
  std::string stats = proxy_->Ask("stats");
  int seen[2], dropped[2], reordered[2];
  ASSERT_EQ(std::sscanf(stats.c_str(), "ok up=%d/%d/%d down=%d/%d/%d", &seen[0], &dropped[0],
                        &reordered[0], &seen[1], &dropped[1], &reordered[1]),
            6)
      << stats;
  for (int dir : {0, 1}) {
    EXPECT_GT(dropped[dir], 0) << stats;
    EXPECT_GT(reordered[dir], 0) << stats;
  }
}

// Our close is kept for a closing period: a peer that lost it hears it again when it sends,
// instead of at its idle timeout.
TEST_F(QuicLossyInteropTest, PeerThatLostOurCloseLearnsOfItWithinARoundTrip) {
  auto conn = ConnectThroughProxy({});
  ASSERT_TRUE(conn);
  ASSERT_EQ(proxy_->Ask("drop-next up 1"), "ok");
  conn->CloseWithError(5, "closed by ours");
  // The peer still thinks the connection is open and sends; the answer must be our close.
  peer_->Ask("dgram-send 01");
  EXPECT_EQ(peer_->Ok("wait-closed 2000"), "app remote=true code=5 reason=closed by ours");
}

INSTANTIATE_TEST_SUITE_P(BothDirections, QuicInteropTest,
                         ::testing::Values(Dialler::kOurs, Dialler::kPeer), Name);

}  // namespace
}  // namespace tavelo::dataplane
