// The AF_XDP consumer: frame handling on its own, then a real socket in copy mode on a veth
// pair, with frames injected and caught on the far end by AF_PACKET sockets.
#include "dataplane/afxdp/consumer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "dataplane/afxdp/xd_veth.h"
#include "testutil/ip_packets.h"
#include "testutil/testutil.h"

namespace tavelo::dataplane::afxdp {
namespace {

using testing::EthFrame;
using ::testing::HasSubstr;
using testing::XdVeth;

// `size` is the length of the whole packet. The 20 bytes of the IPv4 header are taken off, so 60
// asks for a payload of 40; a size below 20 would wrap around.
std::vector<uint8_t> IPv4Packet(size_t size) {
  auto p =
      tavelo::testing::IPPacket("100.64.0.2", "100.64.0.3", 17, 1000, 2000, {.payload = size - 20});
  return p;
}

TEST(AfxdpFrames, ParseMAC) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Six two-digit groups pass with colons or with dashes. Five or seven groups, digits that are
  // not hexadecimal and the dotted form of three groups are refused.
  for (const Case& c : std::vector<Case>{{"02:00:00:00:0a:01", true},
                                         {"AA-BB-CC-DD-EE-FF", true},
                                         {"02:00:00:00:0a", false},
                                         {"02:00:00:00:0a:zz", false},
                                         {"02:00:00:00:0a:01:02", false},
                                         {"0200.0000.0a01", false}}) {
    EXPECT_EQ(ParseMAC(c.text).has_value(), c.ok) << c.text;
  }
  EXPECT_EQ(*ParseMAC("aa-bb-cc-dd-ee-0f"), (MacAddr{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x0f}));
}

TEST(AfxdpFrames, ClassifyStripsOnlyIPHeaders) {
  const testing::Mac a = XdVeth::kNearMac, b = XdVeth::kFarMac;
  auto packet = IPv4Packet(40);
  struct Case {
    std::vector<uint8_t> frame;
    bool ip;
    size_t bytes;
  };
  // The ARP frame counts 14 + 28 = 42 bytes because it keeps its header. The last frame, at 13
  // bytes, is too short for an Ethernet header and comes back whole as not IP.
  for (const Case& c : std::vector<Case>{
           {EthFrame(a, b, 0x0800, packet), true, 40},
           {EthFrame(a, b, 0x86DD, std::vector<uint8_t>(60, 0x60)), true, 60},
           {EthFrame(a, b, 0x0806, std::vector<uint8_t>(28, 1)), false, 42},
           {std::vector<uint8_t>(13, 0x08), false, 13},
       }) {
    auto r = ClassifyFrame(c.frame);
    EXPECT_EQ(r.ip, c.ip);
    ASSERT_EQ(r.bytes.size(), c.bytes);
    // IP frames lose exactly their 14-byte header; the rest arrive whole.
    EXPECT_EQ(r.bytes.data(), c.frame.data() + (c.ip ? kEthHeaderLen : 0));
  }
}

TEST(AfxdpFrames, BuildFrame) {
  const MacAddr peer{2, 0, 0, 0, 0xb, 1}, src{2, 0, 0, 0, 0xa, 1};
  std::vector<uint8_t> out(Consumer::kFrameSize);
  struct Case {
    std::vector<uint8_t> packet;
    std::optional<MacAddr> peer, src;
    std::string error;  // empty: builds
    size_t length = 0;
  };
  auto v6 = std::vector<uint8_t>(100, 0);
  // The version sits in the upper four bits of the first byte, so 0x60 is enough to make this
  // buffer pass as IPv6.
  v6[0] = 0x60;
  // The limit of 2048 covers the Ethernet header when there is a peer: 2040 + 14 = 2054 is
  // refused. Without a peer no header is written, so 2048 bytes just fit and 2049 do not. A peer
  // without a source address is an error, as the header could not be completed.
  for (const Case& c : std::vector<Case>{
           {IPv4Packet(1500), peer, src, "", 1514},
           {v6, peer, src, "", 114},
           {IPv4Packet(2040), peer, src, "payload too large: 2054 > 2048"},
           {IPv4Packet(2048), std::nullopt, std::nullopt, "", 2048},
           {IPv4Packet(2049), std::nullopt, std::nullopt, "payload too large: 2049 > 2048"},
           {std::vector<uint8_t>(30, 0x50), peer, src, "unsupported ip version"},
           {{}, peer, src, "payload is empty"},
           {IPv4Packet(40), peer, std::nullopt, "source mac not available"},
       }) {
    auto r = BuildFrame(out, c.packet, c.peer, c.src);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.length);
    size_t hdr = c.peer ? kEthHeaderLen : 0;
    EXPECT_TRUE(std::equal(c.packet.begin(), c.packet.end(), out.begin() + hdr));
    // The header holds the destination at offset 0, the source at 6 and the EtherType at 12, high
    // byte first. The EtherType must follow the version of the packet.
    if (c.peer) {
      EXPECT_TRUE(std::equal(peer.begin(), peer.end(), out.begin()));
      EXPECT_TRUE(std::equal(src.begin(), src.end(), out.begin() + 6));
      EXPECT_EQ(out[12] << 8 | out[13], c.packet[0] >> 4 == 4 ? 0x0800 : 0x86DD);
    }
  }
}

TEST(AfxdpConsumer, NewConsumerChecksOnlyTheSettings) {
  struct Case {
    Config cfg;
    std::string error;
  };
  // The second case names a missing interface but must fail on its queue, which shows that no link
  // is looked up here.
  for (const Case& c : std::vector<Case>{
           {{.Interface = ""}, "interface is empty"},
           {{.Interface = "nosuch0", .QueueID = -1}, "queue id is invalid"},
           {{.Interface = "nosuch0", .PeerMAC = "zz"}, "peer mac: invalid mac address \"zz\""},
       }) {
    auto r = NewConsumer(c.cfg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // An interface that does not exist is no concern of NewConsumer.
  auto made = NewConsumer({.Interface = "nosuch0", .PeerMAC = "02:00:00:00:00:01"});
  ASSERT_TRUE(made);
  EXPECT_FALSE((*made)->Ready());
  // Before Start() a send is an error, with a text that differs from the one given after Close().
  EXPECT_EQ((*made)->Send(IPv4Packet(40)).error().message(), "af_xdp socket not started");
}

// The Part's validation table, against real links in a namespace.
TEST(AfxdpConsumerNetns, ValidateConfig) {
  XdVeth veth;
  ASSERT_EQ(
      tavelo::testing::Run({"ip", "-n", veth.near_ns(), "link", "add", "xdbr0", "type", "bridge"})
          .exit_code,
      0);
  // Links are looked up in the network namespace of the calling thread, so the whole table runs
  // inside the near one. RunIn waits for its thread, which makes the captures by reference valid.
  XdVeth::RunIn(veth.near_ns(), [&] {
    struct Case {
      Config cfg;
      std::string error;  // empty: valid
    };
    for (const Case& c : std::vector<Case>{
             {{.Interface = veth.near(), .QueueID = 0}, ""},
             {{.Interface = veth.near(), .QueueID = 0, .ZeroCopy = true}, ""},
             // A veth reports one receive queue.
             {{.Interface = veth.near(), .QueueID = 1}, "queue id out of range"},
             // A bridge reports none: any queue passes.
             {{.Interface = "xdbr0", .QueueID = 7}, ""},
             {{.Interface = ""}, "interface is empty"},
             {{.Interface = veth.near(), .QueueID = -1}, "queue id is invalid"},
             {{.Interface = "xdnosuch"}, "link lookup: link not found"},
             {{.Interface = veth.near(), .PeerMAC = "02:00"},
              "peer mac: invalid mac address \"02:00\""},
         }) {
      auto r = ValidateConfig(c.cfg);
      if (c.error.empty()) {
        EXPECT_TRUE(r) << c.cfg.Interface << ": " << r.error().message();
      } else {
        // A failed assertion here leaves the lambda only, so the remaining cases are skipped.
        ASSERT_FALSE(r) << c.cfg.Interface;
        EXPECT_EQ(r.error().message(), c.error);
      }
    }
  });
}

// What the receive handler saw.
struct Seen {
  std::mutex mu;
  std::vector<std::pair<std::vector<uint8_t>, bool>> frames;
  std::atomic<int> errors{0};
  std::string last_error;
  size_t Count() {
    std::lock_guard l(mu);
    return frames.size();
  }
};

class AfxdpSocketTest : public ::testing::Test {
 protected:
  // Starts a consumer on the near end, inside its namespace.
  std::unique_ptr<Consumer> StartConsumer(Config cfg, Seen& seen, Consumer::Clock clock = {}) {
    auto made = NewConsumer(cfg, std::move(clock));
    EXPECT_TRUE(made);
    std::unique_ptr<Consumer> c = std::move(*made);
    // The bytes are copied because the frame behind the view returns to the free list after this
    // call and may be filled again.
    c->OnReceive([&seen](const ReceivedFrame& f) -> Result<void> {
      std::lock_guard l(seen.mu);
      seen.frames.push_back({{f.bytes.begin(), f.bytes.end()}, f.ip});
      return {};
    });
    c->OnError([&seen](const Error& e) {
      std::lock_guard l(seen.mu);
      seen.last_error = e.message();
      ++seen.errors;
    });
    // Only Start() needs the namespace. A socket stays in the namespace it was made in, so the
    // test can send from its own thread afterwards.
    XdVeth::RunIn(veth_.near_ns(), [&] {
      auto r = c->Start(stop_.get_token());
      ASSERT_TRUE(r) << r.error().message();
    });
    return c;
  }

  // The consumer is a local of each test body, so it is destroyed before this pair and its
  // namespaces are removed.
  XdVeth veth_;
  std::stop_source stop_;
};

TEST_F(AfxdpSocketTest, ReceivesFramesAndSendsToPeerMac) {
  Seen seen;
  auto c = StartConsumer({.Interface = veth_.near(), .PeerMAC = "02:00:00:00:0b:01"}, seen);
  EXPECT_TRUE(c->Ready());
  EXPECT_TRUE(veth_.NearHasXdp());

  auto far = veth_.FarSocket();
  auto packet = IPv4Packet(60);
  auto arp = EthFrame(XdVeth::kNearMac, XdVeth::kFarMac, 0x0806, std::vector<uint8_t>(28, 7));
  XdVeth::SendFrame(far.get(), EthFrame(XdVeth::kNearMac, XdVeth::kFarMac, 0x0800, packet));
  XdVeth::SendFrame(far.get(), arp);
  ASSERT_TRUE(tavelo::testing::WaitFor([&] { return seen.Count() >= 2; }));
  {
    std::lock_guard l(seen.mu);
    // The IP frame arrives without its Ethernet header, and the two frames keep the order in which
    // they were sent.
    EXPECT_EQ(seen.frames[0].first, packet);
    EXPECT_TRUE(seen.frames[0].second);
    EXPECT_EQ(seen.frames[1].first, arp);  // whole, header included
    EXPECT_FALSE(seen.frames[1].second);
  }

  // More frames than the UMEM holds: each frame goes back to the free list after its call.
  for (int i = 0; i < 300; ++i) {
    XdVeth::SendFrame(far.get(), EthFrame(XdVeth::kNearMac, XdVeth::kFarMac, 0x0800, packet));
    // Two frames came before the loop, so after frame i the total is i + 3: the first pause, at i
    // = 31, waits for 34. Pausing after each 32 frames lets the consumer keep up and return
    // frames.
    if (i % 32 == 31) tavelo::testing::WaitFor([&] { return seen.Count() >= size_t(i) + 3; });
  }
  EXPECT_TRUE(tavelo::testing::WaitFor([&] { return seen.Count() >= 302; }));

  // Out: one Ethernet frame to peer-mac from the interface's own address, many times over
  // (the frames come back from the completion ring).
  auto out = IPv4Packet(100);
  // Marks the packet. The byte at index 1 moves to 15 behind the 14-byte header, where the filter
  // below looks for it in frames of 114 bytes.
  out[1] = 0x5a;
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(c->Send(out)) << i;
  auto caught = XdVeth::CatchFrame(far.get(), [&](const std::vector<uint8_t>& f) {
    return f.size() == out.size() + 14 && f[15] == 0x5a;
  });
  ASSERT_TRUE(caught);
  EXPECT_EQ(*caught, EthFrame(XdVeth::kFarMac, XdVeth::kNearMac, 0x0800, out));
  // Send() accepts an empty packet, although BuildFrame reports one as an error.
  EXPECT_TRUE(c->Send({}));

  ASSERT_TRUE(c->Close());
  EXPECT_FALSE(c->Ready());
  // Close() has to detach the program as well; otherwise it would stay on the interface after the
  // consumer is gone.
  EXPECT_FALSE(veth_.NearHasXdp());
  EXPECT_EQ(c->Send(out).error().message(), "af_xdp consumer is closed");
  EXPECT_TRUE(c->Close());  // once only
}

TEST_F(AfxdpSocketTest, ZeroCopyOnVethFallsBackToCopyMode) {
  Seen seen;
  // Zero copy is a request, not a condition: Start() must succeed and traffic must pass although a
  // veth can't provide it.
  auto c = StartConsumer({.Interface = veth_.near(), .ZeroCopy = true}, seen);
  EXPECT_TRUE(c->Ready());
  auto far = veth_.FarSocket();
  auto packet = IPv4Packet(60);
  XdVeth::SendFrame(far.get(), EthFrame(XdVeth::kNearMac, XdVeth::kFarMac, 0x0800, packet));
  ASSERT_TRUE(tavelo::testing::WaitFor([&] { return seen.Count() >= 1; }));
  // Without peer-mac the packet leaves bare.
  auto out = IPv4Packet(80);
  ASSERT_TRUE(c->Send(out));
  auto caught = XdVeth::CatchFrame(far.get(), [&](const std::vector<uint8_t>& f) {
    // 0x45 is an IPv4 header of five 32-bit words. Finding it at offset 0 in a frame of exactly 80
    // bytes shows that no Ethernet header was added.
    return f.size() == out.size() && f[0] == 0x45;
  });
  ASSERT_TRUE(caught);
  EXPECT_EQ(*caught, out);
}

TEST_F(AfxdpSocketTest, EndingTheContextClosesAndDetaches) {
  Seen seen;
  auto c = StartConsumer({.Interface = veth_.near()}, seen);
  ASSERT_TRUE(veth_.NearHasXdp());
  stop_.request_stop();
  // The stop request returns before the consumer has closed, so both effects are awaited.
  EXPECT_TRUE(tavelo::testing::WaitFor([&] { return !c->Ready() && !veth_.NearHasXdp(); }));
  EXPECT_EQ(c->Send(IPv4Packet(40)).error().message(), "af_xdp consumer is closed");
}

// A vanished interface unbinds the socket: every poll fails from then on, each failure
// reaches the error handler, and readiness lapses 5 s after the last good poll.
TEST_F(AfxdpSocketTest, ReadinessLapsesWhenPollsFail) {
  Seen seen;
  std::atomic<int64_t> offset_s{0};
  // The consumer reads the time through this clock, so the test can pass the five-second limit
  // without sleeping.
  auto clock = [&] {
    return std::chrono::system_clock::now() + std::chrono::seconds(offset_s.load());
  };
  auto c = StartConsumer({.Interface = veth_.near()}, seen, clock);
  ASSERT_TRUE(c->Ready());
  // Deleting one end of a veth pair removes the other end too, so the consumer loses its
  // interface.
  ASSERT_EQ(
      tavelo::testing::Run({"ip", "-n", veth_.far_ns(), "link", "del", veth_.far()}).exit_code, 0);
  // More than one error is awaited, to show that polling goes on after a failure.
  ASSERT_TRUE(tavelo::testing::WaitFor([&] { return seen.errors.load() >= 3; }));
  {
    std::lock_guard l(seen.mu);
    EXPECT_THAT(seen.last_error, HasSubstr("poll: "));
  }
  EXPECT_TRUE(c->Ready()) << "the last good poll is still recent";
  // Six seconds is just past the limit of five, so readiness must lapse whatever little time the
  // test itself has taken.
  offset_s = 6;
  EXPECT_FALSE(c->Ready());
  EXPECT_TRUE(c->Close());
}

TEST_F(AfxdpSocketTest, FailedStartLeavesNothingAttached) {
  // NewConsumer accepts queue 3 because it looks at no link. The veth has a single receive queue,
  // so the failure comes later, when Start() sets up the socket.
  auto made = NewConsumer({.Interface = veth_.near(), .QueueID = 3});
  ASSERT_TRUE(made);
  auto& c = *made;
  XdVeth::RunIn(veth_.near_ns(), [&] {
    auto r = c->Start(stop_.get_token());
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr("xdp socket: "));
  });
  EXPECT_FALSE(veth_.NearHasXdp());
  EXPECT_FALSE(c->Ready());
  // After a failed start the consumer counts as not started, rather than closed.
  EXPECT_EQ(c->Send(IPv4Packet(40)).error().message(), "af_xdp socket not started");
  made = NewConsumer({.Interface = "xdnosuch"});
  XdVeth::RunIn(veth_.near_ns(), [&] {
    EXPECT_EQ((*made)->Start(stop_.get_token()).error().message(), "link lookup: link not found");
  });
}

}  // namespace
}  // namespace tavelo::dataplane::afxdp
