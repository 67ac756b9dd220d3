// A host packet through the whole datagram stack between two nodes: over a direct
// connection with the hybrid layer (after a handshake on a stream pair), and over a relay,
// which reads the relay envelope and forwards the bare frame.
#include <gtest/gtest.h>

#include <future>

#include "base/base64.h"
#include "base/net/packet_headers.h"
#include "dataplane/hybrid_test_streams.h"
#include "dataplane/seal/e2e_manager.h"
#include "dataplane/seal/hybrid_session.h"
#include "dataplane/wire/codec.h"
#include "routing/peer_registry.h"
#include "testutil/ip_packets.h"

namespace tavelo::dataplane {
namespace {

using tavelo::testing::MeshAddr;

std::string Base64(std::span<const uint8_t> in) { return base::Base64Encode(in.data(), in.size()); }

struct Node {
  std::string id, ip;
  base::X25519KeyPair keys = *base::X25519Generate();
  routing::PeerRegistry registry;
  std::unique_ptr<E2EManager> e2e = NewE2EManager(keys.private_key, keys.public_key, &registry);
  routing::PeerStatus Status() const {
    routing::PeerStatus p;
    p.ID = id;
    p.MeshIP = ip;
    p.E2EPublicKey = Base64(keys.public_key);
    return p;
  }
};

// An ICMP echo request from 100.64.0.2 to 100.64.0.3.
std::vector<uint8_t> Ping(uint8_t seq) {
  std::vector<uint8_t> p = {0x45, 0, 0,   28, 0, 0, 0, 0, 64, 1, 0, 0, 100, 64,
                            0,    2, 100, 64, 0, 3, 8, 0, 0,  0, 0, 1, 0,   seq};
  return p;
}

class DatagramStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a.id = "node-a";
    a.ip = "100.64.0.2";
    b.id = "node-b";
    b.ip = "100.64.0.3";
    a.registry.Update(std::vector{b.Status()});
    b.registry.Update(std::vector{a.Status()});
  }
  Node a, b;
  const Codec codec = *NewCodec(1345);
};

TEST_F(DatagramStackTest, DirectConnectionWithHybridLayer) {
  auto [s, c] = hybrid::StreamPair();
  hybrid::FakeConnection b_conn(std::move(s), "tls"), a_conn(std::move(c), "tls");
  auto b_side =
      std::async(std::launch::async, [&] { return hybrid::Handshake({}, &b_conn, true); });
  auto a_session = hybrid::Handshake({}, &a_conn, false);
  auto b_session = b_side.get();
  ASSERT_TRUE(a_session && b_session);

  PacketPool pool;
  for (uint8_t seq = 1; seq <= 3; ++seq) {
    // Sending at a: envelope for the route target, frame, hybrid seal.
    auto pkt = pool.Acquire();
    pkt->Assign(Ping(seq));
    auto dst = base::destinationIP(pkt->data());
    ASSERT_TRUE(dst);
    ASSERT_TRUE(a.e2e->EncryptPacket(*pkt, *dst));
    ASSERT_TRUE(codec.Encode(*pkt));
    ASSERT_TRUE((*a_session)->Encrypt(*pkt));
    std::vector<uint8_t> datagram(pkt->data().begin(), pkt->data().end());
    EXPECT_EQ(datagram.size(), Ping(seq).size() + e2eOverheadBytes + 2 + 28);

    // Receiving at b: hybrid open, unframe, envelope open.
    auto in = pool.Acquire();
    in->Assign(datagram);
    ASSERT_TRUE((*b_session)->Decrypt(*in));
    ASSERT_TRUE(codec.Decode(*in));
    EnvelopeSender sender;
    ASSERT_TRUE(b.e2e->DecryptEnvelopeWithSender(*in, sender));
    EXPECT_EQ(std::vector<uint8_t>(in->data().begin(), in->data().end()), Ping(seq));
    EXPECT_EQ(sender.MeshIP, "100.64.0.2");
    EXPECT_EQ(base::extractSourceIP(in->data())->ToString(), sender.MeshIP);

    // The same datagram again is refused by the hybrid window.
    in->Assign(datagram);
    EXPECT_EQ((*b_session)->Decrypt(*in).error().message(), "replay detected");
  }
}

TEST_F(DatagramStackTest, RelayedConnection) {
  // Sending at a over a relay: envelope, frame, relay envelope naming b.
  PacketBuffer pkt;
  pkt.Assign(Ping(9));
  ASSERT_TRUE(a.e2e->EncryptPacket(pkt, MeshAddr("100.64.0.3")));
  ASSERT_TRUE(codec.Encode(pkt));
  ASSERT_TRUE(WrapDatagram(b.id, pkt));

  // The relay reads the target and forwards the bare frame.
  auto relayed = ParseRelayDatagram(pkt.data());
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->target_peer_id, "node-b");
  std::vector<uint8_t> frame(relayed->payload.begin(), relayed->payload.end());

  // b receives the bare frame.
  auto payload = codec.Decode(frame);
  ASSERT_TRUE(payload);
  auto opened = b.e2e->DecryptEnvelopeWithSender(*payload);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->Plaintext, Ping(9));
  EXPECT_EQ(opened->SenderMeshIP, "100.64.0.2");
  // A relay that sends the frame twice is caught by the envelope's replay window.
  EXPECT_EQ(b.e2e->DecryptEnvelopeWithSender(*payload).error().message(), "e2e replay rejected");
}

}  // namespace
}  // namespace tavelo::dataplane
