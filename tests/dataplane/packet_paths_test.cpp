// The two packet paths between two nodes in one process: node a's TUN read loop sends what
// its host writes into a socket-pair device over a real QUIC connection, and node b's
// connection task writes what arrives into its own device. Route decisions and ACL
// verdicts are scripted; sealing, framing, the hub and QUIC are the real ones.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "access/acl_store.h"
#include "access/flow_reporter.h"
#include "base/base64.h"
#include "base/net/packet_headers.h"
#include "base/unique_fd.h"
#include "dataplane/afxdp/afxdp_ingress_path.h"
#include "dataplane/afxdp/consumer.h"
#include "dataplane/afxdp/xd_veth.h"
#include "dataplane/conn_receive_path.h"
#include "dataplane/tun_read_loop.h"
#include "routing/peer_registry.h"
#include "routing/route_decisions.h"
#include "testutil/fake_router.h"
#include "testutil/ip_packets.h"
#include "testutil/log_capture.h"
#include "testutil/quic_pairs.h"
#include "testutil/testutil.h"

namespace tavelo::dataplane {
namespace {

using namespace std::chrono_literals;
using tavelo::testing::LogCapture;
using tavelo::testing::WaitFor;

// A packet device over a SOCK_SEQPACKET socket pair: the path holds one end, the test
// plays the host on the other.
class SocketDevice : public PacketDevice {
 public:
  SocketDevice() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    dev_ = base::UniqueFd(fds[0]);
    host_ = base::UniqueFd(fds[1]);
  }
  Result<size_t> Read(std::span<uint8_t> buf) override {
    ssize_t n = ::recv(dev_.get(), buf.data(), buf.size(), 0);
    if (n < 0) return fail(std::string("read tun-test: ") + std::strerror(errno));
    if (n == 0) return fail("read tun-test: device closed");
    return size_t(n);
  }
  Result<size_t> ReadWaiting(std::span<uint8_t> buf) override {
    ssize_t n = ::recv(dev_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return size_t{0};
    if (n < 0) return fail(std::string("read tun-test: ") + std::strerror(errno));
    if (n == 0) return fail("read tun-test: device closed");
    return size_t(n);
  }
  Result<size_t> Write(std::span<const uint8_t> p) override {
    if (fail_writes) return fail("write tun-test: input/output error");
    ssize_t n = ::send(dev_.get(), p.data(), p.size(), MSG_NOSIGNAL);
    if (n < 0) return fail(std::string("write tun-test: ") + std::strerror(errno));
    return size_t(n);
  }
  Result<void> Close() override {
    ::shutdown(dev_.get(), SHUT_RDWR);
    return {};
  }
  const std::string& Name() const override { return name_; }
  int MTU() const override { return 1280; }

  void HostSend(std::span<const uint8_t> p) {
    ASSERT_EQ(::send(host_.get(), p.data(), p.size(), 0), ssize_t(p.size()));
  }
  // The next packet the path wrote, or none within `limit`.
  std::optional<std::vector<uint8_t>> HostReceive(std::chrono::milliseconds limit = 10s) {
    pollfd p{host_.get(), POLLIN, 0};
    if (::poll(&p, 1, int(limit.count())) != 1) return std::nullopt;
    std::vector<uint8_t> buf(70000);
    ssize_t n = ::recv(host_.get(), buf.data(), buf.size(), 0);
    if (n <= 0) return std::nullopt;
    buf.resize(size_t(n));
    return buf;
  }

  std::atomic<bool> fail_writes{false};

 private:
  base::UniqueFd dev_, host_;
  std::string name_ = "tun-test";
};

// Route decisions: by default a host packet goes to its destination and a peer's packet is
// valid when its source is the sender's mesh IPv4 address. Tests change them between packets.
struct ScriptedRoutes : RouteDecider {
  using TunFn = std::function<Result<dataplaneRouteDecision>(const base::ParsedPacket&)>;
  using InFn = std::function<Result<inboundPacketDecision>(const base::ParsedPacket&,
                                                           std::span<const std::string>)>;
  static Result<dataplaneRouteDecision> ToDestination(const base::ParsedPacket& p) {
    dataplaneRouteDecision d;
    d.SourceIP = p.src;
    d.DestIP = p.dst;
    d.TargetIP = d.DestIP;
    d.Reason = "peer";
    return d;
  }
  static Result<inboundPacketDecision> FromSender(const base::ParsedPacket& p,
                                                  std::span<const std::string> senders) {
    inboundPacketDecision d;
    d.SourceIP = p.src;
    d.DestIP = p.dst;
    d.RoutePeerIP = d.SourceIP;
    d.IdentityValid = !senders.empty() && senders[0] == d.SourceIP.ToString();
    d.ForThisNode = d.IdentityValid;
    d.Reason = d.IdentityValid ? "peer" : "source_not_sender";
    return d;
  }
  void SetTun(TunFn f) {
    std::lock_guard lock(mu);
    tun = std::move(f);
  }
  void SetInbound(InFn f) {
    std::lock_guard lock(mu);
    inbound = std::move(f);
  }
  Result<dataplaneRouteDecision> ForTunPacket(const base::ParsedPacket& p) const override {
    std::lock_guard lock(mu);
    return tun(p);
  }
  Result<inboundPacketDecision> ForInbound(const base::ParsedPacket& p,
                                           std::span<const std::string> s) const override {
    std::lock_guard lock(mu);
    return inbound(p, s);
  }

  mutable std::mutex mu;  // guards tun and inbound
  TunFn tun = ToDestination;
  InFn inbound = FromSender;
};

struct ScriptedVerdicts : access::PacketVerdicts {
  std::atomic<bool> allow{true};
  access::aclDecision Evaluate(const base::ParsedPacket&) const override {
    return {.Allowed = allow,
            .PolicyID = "pol-7",
            .ContextID = "",
            .RuleAction = "deny",
            .Matched = true};
  }
};

// The peer router as the paths see it: scripted answers, every call recorded, and for each
// packet counted the header reads its path's thread had made by then (every stage that
// reads the headers comes before the count).
struct FakePaths : PeerPaths {
  ResolvedConn ResolveConn(const base::IPAddr& ip) const override {
    std::lock_guard lock(mu);
    auto it = routes.find(ip.ToString());
    return it == routes.end() ? ResolvedConn{} : it->second;
  }
  void MarkDirect(const base::IPAddr& ip, const std::shared_ptr<QuicConnection>&,
                  const std::string& peer) override {
    Record("direct " + ip.ToString() + " " + peer);
  }
  void MarkDirectFailed(const base::IPAddr& ip) override {
    Record("direct_failed " + ip.ToString());
  }
  void RecordUnreachable(const base::IPAddr& ip, std::string_view why) override {
    Record("unreachable " + ip.ToString() + " " + std::string(why));
  }
  void RecordInbound(const base::IPAddr& ip, bool relay, uint64_t n) override {
    Reads(base::packetHeaderReads());
    Record("in " + ip.ToString() + (relay ? " relay " : " direct ") + std::to_string(n));
  }
  void RecordOutbound(const base::IPAddr& ip, bool relay, uint64_t n) override {
    Reads(base::packetHeaderReads());
    Record("out " + ip.ToString() + (relay ? " relay " : " direct ") + std::to_string(n));
  }
  void SyncRoutes(quicHub&) override { Record("sync"); }

  void Route(const std::string& ip, ResolvedConn c) {
    std::lock_guard lock(mu);
    routes[ip] = std::move(c);
  }
  size_t Count(const std::string& call) const {
    std::lock_guard lock(mu);
    return size_t(std::count(calls.begin(), calls.end(), call));
  }
  void Record(std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }
  void Reads(uint64_t n) {
    std::lock_guard lock(mu);
    header_reads.push_back(n);
  }
  std::vector<uint64_t> HeaderReads() const {
    std::lock_guard lock(mu);
    return header_reads;
  }

  mutable std::mutex mu;  // guards routes, calls and header_reads
  std::map<std::string, ResolvedConn> routes;
  std::vector<std::string> calls;
  std::vector<uint64_t> header_reads;
};

std::string Base64(std::span<const uint8_t> in) { return base::Base64Encode(in.data(), in.size()); }

// An ICMP echo request between two IPv4 addresses, `size` bytes long.
std::vector<uint8_t> Ping(std::string_view src, std::string_view dst, uint16_t seq,
                          size_t size = 84) {
  std::vector<uint8_t> p(size, 0xab);
  p[0] = 0x45;
  p[2] = uint8_t(size >> 8);
  p[3] = uint8_t(size);
  p[8] = 64;
  p[9] = 1;
  auto s = base::IPAddr::Parse(src)->As4(), d = base::IPAddr::Parse(dst)->As4();
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  p[20] = 8;
  p[26] = uint8_t(seq >> 8);
  p[27] = uint8_t(seq);
  return p;
}

// One agent: its keys and peer directory, the paths' handles and its TUN device.
struct Node {
  Node(std::string id_, std::string ip_) : id(std::move(id_)), ip(std::move(ip_)) {}
  routing::PeerStatus Status() const {
    routing::PeerStatus p;
    p.ID = id;
    p.MeshIP = ip;
    p.E2EPublicKey = Base64(keys.public_key);
    return p;
  }
  TunLoopHandles TunHandles() {
    return {codec, hub, *decider, paths, verdicts, flows.get(), &stats, &log, e2e.get()};
  }
  ConnTaskHandles ConnHandles() {
    ConnTaskHandles h{hub,      codec,       *decider, paths, dedup,    &device,
                      verdicts, flows.get(), &stats,   &log,  e2e.get()};
    h.start_streams = [this](std::stop_token, QuicConnPtr) { ++streams_started; };
    return h;
  }
  size_t Drops(DropReason r) const { return size_t(stats.Drops(r)); }
  // Waits until `n` drops of `r` are counted and (but for relayed duplicates) logged.
  bool Dropped(DropReason r, size_t n = 1) const {
    return WaitFor([&] {
      return Drops(r) == n &&
             (r == DropReason::kRelayDuplicate || log.Count(dropReasonName(r)) == n);
    });
  }

  std::string id, ip;
  base::X25519KeyPair keys = *base::X25519Generate();
  routing::PeerRegistry registry;
  std::unique_ptr<E2EManager> e2e = NewE2EManager(keys.private_key, keys.public_key, &registry);
  const Codec codec = *NewCodec(1345);
  LogCapture log;
  dataplaneStats stats;
  ScriptedRoutes routes;
  ScriptedVerdicts acl;
  // What the paths ask: the scripted ones unless a test hands real ones.
  const RouteDecider* decider = &routes;
  const access::PacketVerdicts* verdicts = &acl;
  std::unique_ptr<access::meshObservationReporter> flows;  // none unless a test makes one
  FakePaths paths;
  dedupWindow dedup;
  quicHub hub{nullptr, &log, defaultQuicConnAlive};
  SocketDevice device;
  std::atomic<int> streams_started{0};
};

// The flow observations that both nodes' reporters post, in the order they were posted.
class PostedFlows {
 public:
  Result<void> Post(const std::vector<control::MeshFirewallObservation>& batch) {
    std::lock_guard lock(mu_);
    seen_.insert(seen_.end(), batch.begin(), batch.end());
    return {};
  }
  std::vector<control::MeshFirewallObservation> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<control::MeshFirewallObservation> seen_;
};

class PacketPathsTest : public ::testing::Test {
 public:
  void SetUp() override {
    a.registry.Update(std::vector{b.Status()});
    b.registry.Update(std::vector{a.Status()});
  }
  void TearDown() override {
    ctx.request_stop();
    a.device.Close();
    b.device.Close();
    tasks.clear();  // joins
  }

  // A connection from a to b: a dialled it, b accepted it (or, with `relay_at_b`, holds it
  // as a relay connection). Each side's task starts with its own hybrid flag.
  struct LinkOptions {
    bool a_hybrid = true;
    bool b_hybrid = true;
    bool relay_at_b = false;
    std::string a_cn;  // a's certificate name; "node-client" when empty
  };
  struct Link {
    QuicConnPtr at_a, at_b;
  };
  Link Connect() { return Connect(LinkOptions{}); }
  // Connect, with b's handles changed by `edit_b` first.
  Link ConnectWith(std::function<void(ConnTaskHandles&)> edit_b) {
    edit_b_ = std::move(edit_b);
    return Connect(LinkOptions{});
  }
  Link Connect(LinkOptions o) {
    auto pair = pairs.Pair(o.a_cn);
    a.hub.Add(pair.client, o.a_hybrid, false);
    a.hub.SetPeerIdentity(pair.client, "node-server");
    b.hub.Add(pair.server, o.b_hybrid, o.relay_at_b);
    auto ah = std::make_shared<ConnTaskHandles>(a.ConnHandles());
    auto bh = std::make_shared<ConnTaskHandles>(b.ConnHandles());
    if (edit_b_) edit_b_(*bh);
    tasks.emplace_back([this, ah, c = pair.client, o] {
      handleQuicConn(ctx.get_token(), *ah, c, o.a_hybrid, false);
    });
    tasks.emplace_back([this, bh, c = pair.server, o] {
      handleQuicConn(ctx.get_token(), *bh, c, o.b_hybrid, !o.relay_at_b);
    });
    if (o.a_hybrid && o.b_hybrid) {
      EXPECT_TRUE(
          WaitFor([&] { return a.hub.Session(pair.client) && b.hub.Session(pair.server); }));
    }
    return {pair.client, pair.server};
  }
  // Both nodes report their flows into `posted`, in batches after 10 ms.
  void ReportFlows() {
    auto post = [this](std::stop_token,
                       const std::vector<control::MeshFirewallObservation>& batch) {
      return posted.Post(batch);
    };
    a.flows =
        access::newMeshObservationReporter(ctx.get_token(), post, "node-a", {.batch_window = 10ms});
    b.flows =
        access::newMeshObservationReporter(ctx.get_token(), post, "node-b", {.batch_window = 10ms});
  }
  void StartTunLoop() {
    auto h = std::make_shared<TunLoopHandles>(a.TunHandles());
    tasks.emplace_back([this, h] { tun_result = readTunLoop(ctx.get_token(), a.device, *h); });
  }

  std::function<void(ConnTaskHandles&)> edit_b_;
  tavelo::testing::QuicPairs pairs;  // first: its loop outlives every connection
  PostedFlows posted;                // outlives the nodes' reporters
  Node a{"node-a", "100.64.0.2"}, b{"node-b", "100.64.0.3"};
  std::stop_source ctx;
  std::optional<Result<void>> tun_result;
  std::vector<std::jthread> tasks;  // last: joined before anything above goes
};

TEST_F(PacketPathsTest, PingCrossesTheHybridLinkBothWays) {
  auto link = Connect();
  a.paths.Route(b.ip, {link.at_a, false, "node-server"});
  StartTunLoop();
  auto ping = Ping(a.ip, b.ip, 1);
  a.device.HostSend(ping);
  auto got = b.device.HostReceive();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ping);
  EXPECT_EQ(a.stats.Snapshot()["tun_rx_bytes"], ping.size());
  EXPECT_TRUE(WaitFor([&] { return b.stats.Snapshot()["tun_tx_bytes"] == ping.size(); }));
  // A counts the packet after its send returns, which may be after B has it.
  EXPECT_TRUE(WaitFor([&] { return a.paths.Count("out 100.64.0.3 direct 84") == 1u; }));
  EXPECT_EQ(b.paths.Count("direct 100.64.0.2 node-client"), 1u);
  EXPECT_EQ(b.paths.Count("in 100.64.0.2 direct 84"), 1u);
  EXPECT_EQ(a.streams_started + b.streams_started, 2);
  EXPECT_TRUE(b.stats.DropSnapshot().empty());
  EXPECT_TRUE(a.stats.DropSnapshot().empty());
}

// A burst written at once is read in one go and flushed together: every packet arrives, and
// promptly, since nothing but the loop's flush would send a queued datagram on an idle link.
TEST_F(PacketPathsTest, ABurstOfPacketsArrivesWhole) {
  auto link = Connect();
  a.paths.Route(b.ip, {link.at_a, false, "node-server"});
  constexpr uint16_t kBurst = 100;
  std::multiset<std::vector<uint8_t>> sent, got;
  for (uint16_t seq = 0; seq < kBurst; ++seq) {
    auto p = Ping(a.ip, b.ip, seq, 200);
    a.device.HostSend(p);
    sent.insert(std::move(p));
  }
  StartTunLoop();  // the whole burst is already waiting
  for (uint16_t i = 0; i < kBurst; ++i) {
    auto p = b.device.HostReceive(2s);
    ASSERT_TRUE(p) << "packet " << i << " of the burst did not arrive";
    got.insert(std::move(*p));
  }
  EXPECT_EQ(got, sent);
  EXPECT_TRUE(a.stats.DropSnapshot().empty());
}

// The same packet in two envelopes: over a relay the second is a duplicate, dropped
// without an event; over a direct connection both are written.
TEST_F(PacketPathsTest, RelayedDuplicatesAreDroppedSilently) {
  for (bool relay : {true, false}) {
    SCOPED_TRACE(relay ? "relay" : "direct");
    auto link = Connect({.a_hybrid = false, .b_hybrid = false, .relay_at_b = relay});
    a.paths.Route(b.ip, {link.at_a, false, "node-server"});
    if (tasks.size() == 2) StartTunLoop();
    auto ping = Ping(a.ip, b.ip, relay ? 7 : 8);
    a.device.HostSend(ping);
    a.device.HostSend(ping);
    ASSERT_TRUE(b.device.HostReceive());
    if (relay) {
      ASSERT_TRUE(b.Dropped(DropReason::kRelayDuplicate));
      EXPECT_EQ(b.paths.Count("in 100.64.0.2 relay 84"), 2u);
      EXPECT_EQ(b.log.Count("relay_duplicate"), 0u);
    } else {
      ASSERT_TRUE(b.device.HostReceive());
      EXPECT_EQ(b.Drops(DropReason::kRelayDuplicate), 1u);  // the relay's, still
    }
    // Relay connections do not mark a direct path.
    EXPECT_EQ(b.paths.Count("direct 100.64.0.2 node-client"), relay ? 0u : 2u);
  }
}

TEST_F(PacketPathsTest, NoRouteIsRecordedAndBroadcastToDirectPeers) {
  auto link = Connect();
  StartTunLoop();  // a's peer router knows no path to b
  auto ping = Ping(a.ip, b.ip, 2);
  a.device.HostSend(ping);
  auto got = b.device.HostReceive();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ping);
  EXPECT_EQ(a.paths.Count("unreachable 100.64.0.3 no_route"), 1u);
  (void)link;
}

TEST_F(PacketPathsTest, TargetWithoutKnownKeyIsDropped) {
  Connect();
  a.routes.SetTun([](const base::ParsedPacket& p) -> Result<dataplaneRouteDecision> {
    return dataplaneRouteDecision{.SourceIP = p.src,
                                  .DestIP = p.dst,
                                  .TargetIP = *base::IPAddr::Parse("100.64.0.9"),
                                  .Reason = "exit"};
  });
  StartTunLoop();
  a.device.HostSend(Ping(a.ip, "8.8.8.8", 3));
  ASSERT_TRUE(a.Dropped(DropReason::kE2EEncryptError));
  auto line = a.log.Find("e2e_encrypt_error");
  EXPECT_EQ(line["error"], "e2e key not found for 100.64.0.9");
  EXPECT_EQ(line["route_target"], "100.64.0.9");
  EXPECT_EQ(line["route_reason"], "exit");
  EXPECT_EQ(line["dest_ip"], "8.8.8.8");
}

// A direct connection whose hybrid handshake has not finished cannot carry the packet: it
// is closed as a failed direct path and the event still names it by its old id.
TEST_F(PacketPathsTest, FailedDirectSendClosesTheConnection) {
  auto pair = pairs.Pair();
  a.hub.Add(pair.client, true, false);  // no task: no session will come
  std::string old_id = a.hub.ConnID(pair.client);
  a.paths.Route(b.ip, {pair.client, false, "node-server"});
  StartTunLoop();
  a.device.HostSend(Ping(a.ip, b.ip, 4));
  ASSERT_TRUE(a.Dropped(DropReason::kQuicSendError));
  auto line = a.log.Find("quic_send_error");
  EXPECT_EQ(line["error"], "hybrid session missing for connection");
  EXPECT_EQ(line["quic_conn_id"], old_id);
  EXPECT_EQ(line["is_relay"], false);
  EXPECT_EQ(line["route_target"], "100.64.0.3");
  EXPECT_EQ(a.paths.Count("direct_failed 100.64.0.3"), 1u);
  EXPECT_EQ(a.paths.Count("sync"), 1u);
  EXPECT_TRUE(a.hub.isRelayMap().empty());
  ASSERT_TRUE(pair.server->WaitClosed(10s));
  EXPECT_EQ(pair.server->Closed()->reason, "direct_send_failed");
}

// A burst beyond what the congestion window and the send queue take: the excess is dropped
// as congestion, and the direct connection stays up (it is not a failed path).
TEST_F(PacketPathsTest, CongestionDropsThePacketNotTheConnection) {
  auto link = Connect({.a_hybrid = false, .b_hybrid = false});
  a.paths.Route(b.ip, {link.at_a, false, "node-server"});
  StartTunLoop();
  {
    // Another sender keeps the connection's queue full, so the path meets a full queue
    // however fast the link drains it.
    std::jthread filler([c = link.at_a](std::stop_token stop) {
      const std::vector<uint8_t> junk(1000, 0);
      while (!stop.stop_requested()) (void)c->SendDatagram(junk);
    });
    for (uint16_t seq = 0; seq < 20000 && a.Drops(DropReason::kQuicSendError) == 0; ++seq) {
      a.device.HostSend(Ping(a.ip, b.ip, seq, 1000));
    }
  }
  ASSERT_GT(a.Drops(DropReason::kQuicSendError), 0u);
  ASSERT_TRUE(WaitFor([&] { return a.log.Count("quic_send_error") > 0; }));
  EXPECT_EQ(a.log.Find("quic_send_error")["error"], "datagram queue full");
  EXPECT_EQ(a.paths.Count("direct_failed 100.64.0.3"), 0u);
  EXPECT_EQ(a.paths.Count("sync"), 0u);
  EXPECT_TRUE(link.at_a->Alive());
  EXPECT_TRUE(link.at_b->Alive());
}

// A junk flood from one peer, and a flood of unsealable packets from the host, through one
// shared limiter: every drop is counted, one line per reason and peer and second is
// written, and the next line after the second says how many were held back.
TEST_F(PacketPathsTest, DropFloodsAreCountedInFullAndLoggedOnceASecond) {
  std::atomic<int64_t> now_ms{0};
  base::logLimiter limit(1s, base::logLimiter::kDefaultMaxKeys, [&] {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_ms.load()));
  });
  auto link = ConnectWith([&](ConnTaskHandles& h) { h.log_limit = &limit; });
  a.routes.SetTun([](const base::ParsedPacket& p) -> Result<dataplaneRouteDecision> {
    return dataplaneRouteDecision{.SourceIP = p.src,
                                  .DestIP = p.dst,
                                  .TargetIP = *base::IPAddr::Parse("100.64.0.9"),
                                  .Reason = "exit"};
  });
  auto h = std::make_shared<TunLoopHandles>(a.TunHandles());
  h->log_limit = &limit;
  tasks.emplace_back([this, h] { tun_result = readTunLoop(ctx.get_token(), a.device, *h); });

  constexpr size_t kJunk = 200, kHost = 50;
  const std::vector<uint8_t> junk(100, 0x5a);
  for (size_t i = 0; i < kJunk; ++i) ASSERT_TRUE(link.at_a->SendDatagram(junk));
  for (size_t i = 0; i < kHost; ++i) a.device.HostSend(Ping(a.ip, "8.8.8.8", uint16_t(i)));
  ASSERT_TRUE(WaitFor([&] { return b.Drops(DropReason::kHybridDecryptError) == kJunk; }));
  ASSERT_TRUE(WaitFor([&] { return a.Drops(DropReason::kE2EEncryptError) == kHost; }));
  EXPECT_EQ(b.log.Count("hybrid_decrypt_error"), 1u);
  EXPECT_EQ(a.log.Count("e2e_encrypt_error"), 1u);
  EXPECT_EQ(b.log.Find("hybrid_decrypt_error")["peer_id"], link.at_b->RemoteAddress());

  // A second later the peer's next line says how many of its lines were held back, and
  // brings out the last host line held back, late, since no host line came.
  auto last = [](const LogCapture& log, std::string_view msg) {
    nlohmann::json line;
    for (auto& e : log.Events())
      if (e.msg == msg) line = e.line;
    return line;
  };
  // Every drop is a line or counted on one, and each line has its event's level.
  auto accounted = [](const LogCapture& log, std::string_view msg) {
    uint64_t n = 0;
    for (auto& e : log.Events()) {
      if (e.msg != msg) continue;
      EXPECT_EQ(e.level, "error") << e.line;
      n += 1 + e.line.value("suppressed", uint64_t{0});
    }
    return n;
  };
  now_ms = 1000;
  ASSERT_TRUE(link.at_a->SendDatagram(junk));
  ASSERT_TRUE(WaitFor([&] { return b.log.Count("hybrid_decrypt_error") == 2; }));
  ASSERT_TRUE(WaitFor([&] { return a.log.Count("e2e_encrypt_error") == 2; }));
  EXPECT_FALSE(b.log.Find("hybrid_decrypt_error").contains("suppressed"));
  EXPECT_EQ(last(b.log, "hybrid_decrypt_error")["suppressed"], kJunk - 1);
  EXPECT_EQ(last(a.log, "e2e_encrypt_error")["suppressed"], kHost - 2);
  EXPECT_EQ(b.Drops(DropReason::kHybridDecryptError), kJunk + 1);
  EXPECT_EQ(accounted(b.log, "hybrid_decrypt_error"), kJunk + 1);
  EXPECT_EQ(accounted(a.log, "e2e_encrypt_error"), kHost);

  // Within that second more junk and a host packet are held back. A second on, a host line
  // brings out the peer's last line held back, which no further junk would have written.
  constexpr size_t kMore = 20;
  for (size_t i = 0; i < kMore; ++i) ASSERT_TRUE(link.at_a->SendDatagram(junk));
  a.device.HostSend(Ping(a.ip, "8.8.8.8", 999));
  ASSERT_TRUE(
      WaitFor([&] { return b.Drops(DropReason::kHybridDecryptError) == kJunk + 1 + kMore; }));
  ASSERT_TRUE(WaitFor([&] { return a.Drops(DropReason::kE2EEncryptError) == kHost + 1; }));
  EXPECT_EQ(b.log.Count("hybrid_decrypt_error"), 2u);
  EXPECT_EQ(a.log.Count("e2e_encrypt_error"), 2u);
  now_ms = 2000;
  a.device.HostSend(Ping(a.ip, "8.8.8.8", 1000));
  ASSERT_TRUE(WaitFor([&] { return b.log.Count("hybrid_decrypt_error") == 3; }));
  ASSERT_TRUE(WaitFor([&] { return a.log.Count("e2e_encrypt_error") == 3; }));
  EXPECT_EQ(last(b.log, "hybrid_decrypt_error")["peer_id"], link.at_b->RemoteAddress());
  EXPECT_EQ(accounted(b.log, "hybrid_decrypt_error"), kJunk + 1 + kMore);
  EXPECT_EQ(accounted(a.log, "e2e_encrypt_error"), kHost + 2);
}

TEST_F(PacketPathsTest, RelayPathWithoutPeerIDSendsNothing) {
  auto link = Connect({.a_hybrid = false, .b_hybrid = false});
  a.paths.Route(b.ip, {link.at_a, true, ""});
  StartTunLoop();
  a.device.HostSend(Ping(a.ip, b.ip, 5));
  ASSERT_TRUE(a.Dropped(DropReason::kRelayTargetMissing));
  EXPECT_EQ(a.log.Find("relay_target_missing")["route_target"], "100.64.0.3");
}

// An accepted node whose certificate name begins with "platform-" runs no handshake and
// exchanges bare frames.
TEST_F(PacketPathsTest, PlatformPeerCarriesBareFrames) {
  // b accepted it with the hybrid layer on, as the server does, until it saw the name.
  auto link = Connect({.a_hybrid = false, .b_hybrid = true, .a_cn = "platform-edge"});
  a.paths.Route(b.ip, {link.at_a, false, "node-server"});
  StartTunLoop();
  auto ping = Ping(a.ip, b.ip, 6);
  a.device.HostSend(ping);
  auto got = b.device.HostReceive();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ping);
  EXPECT_FALSE(b.hub.UsesHybrid(link.at_b));
  EXPECT_EQ(b.log.Find("quic_peer_certificate_verified")["use_hybrid"], false);
  EXPECT_EQ(b.log.Count("hybrid_handshake_error"), 0u);
}

TEST_F(PacketPathsTest, DeniedInboundIsReportedThenDropped) {
  ReportFlows();
  b.acl.allow = false;
  auto link = Connect();
  a.paths.Route(b.ip, {link.at_a, false, "node-server"});
  StartTunLoop();
  a.device.HostSend(Ping(a.ip, b.ip, 9));
  ASSERT_TRUE(b.Dropped(DropReason::kACLDenied));
  auto line = b.log.Find("acl_denied");
  EXPECT_EQ(line["direction"], "quic_in");
  EXPECT_EQ(line["policy_id"], "pol-7");
  EXPECT_EQ(line["source_ip"], "100.64.0.2");
  EXPECT_EQ(line["quic_conn_id"], b.hub.ConnID(link.at_b));
  EXPECT_EQ(line["peer_id"], link.at_b->RemoteAddress());
  EXPECT_EQ(b.log.Count("security_event event=peer_unauthorized ip=127.0.0.1 "
                        "reason=acl_denied component=agent"),
            1u);
  // a's allowed "tun_in" and b's denied "quic_in".
  ASSERT_TRUE(WaitFor([&] { return posted.Seen().size() == 2; }));
  std::map<std::string, bool> by_dir;
  for (const auto& o : posted.Seen()) by_dir[o.direction] = o.allowed;
  EXPECT_EQ(by_dir, (std::map<std::string, bool>{{"quic_in", false}, {"tun_in", true}}));
  EXPECT_FALSE(b.device.HostReceive(50ms));
}

// Each packet's headers are read once on its way: the real route decisions, ACL store and
// flow reporter take what the path's first stage read. A stage that read the bytes again
// would raise the count of the path's thread by the time the packet reaches the peer router.
TEST_F(PacketPathsTest, EachPacketsHeadersAreReadOnce) {
  access::aclStore store;
  control::ACLSyncResponse payload;
  payload.updated_at = control::Time(std::chrono::seconds(1700000000));
  payload.rules.push_back(
      {.id = "deny-9", .protocol = "icmp", .action = "deny", .destination = "100.64.0.9"});
  payload.rules.push_back(
      {.id = "mesh", .protocol = "icmp", .action = "allow", .source = "100.64.0.0/10"});
  ASSERT_TRUE(store.Update(payload));
  routing::PacketRouteDecider routes_a(nullptr, a.id, a.ip, &a.registry, &store);
  routing::PacketRouteDecider routes_b(nullptr, b.id, b.ip, &b.registry, &store);
  a.decider = &routes_a;
  b.decider = &routes_b;
  a.verdicts = b.verdicts = &store;
  ReportFlows();
  auto link = Connect();
  a.paths.Route(b.ip, {link.at_a, false, "node-server"});
  StartTunLoop();
  a.device.HostSend(Ping(a.ip, "100.64.0.9", 40));  // denied: logged and observed too
  auto ping = Ping(a.ip, b.ip, 41);
  a.device.HostSend(ping);
  auto got = b.device.HostReceive();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ping);
  ASSERT_TRUE(WaitFor([&] { return a.paths.HeaderReads().size() == 1; }));
  // The TUN loop's thread: the denied packet, then the sent one.
  EXPECT_EQ(a.paths.HeaderReads(), std::vector<uint64_t>{2});
  // b's connection task: the delivered packet.
  EXPECT_EQ(b.paths.HeaderReads(), std::vector<uint64_t>{1});
  // Every stage that takes the headers did its work with them.
  ASSERT_TRUE(a.Dropped(DropReason::kACLDenied));
  EXPECT_EQ(a.log.Find("acl_denied")["dest_ip"], "100.64.0.9");
  EXPECT_EQ(a.log.Find("acl_denied")["policy_id"], "deny-9");
  ASSERT_TRUE(WaitFor([&] { return posted.Seen().size() == 3; }));
  std::set<std::string> flows;
  for (const auto& o : posted.Seen()) {
    flows.insert(o.direction + " " + o.dest_ip + (o.allowed ? " allowed" : " denied"));
  }
  EXPECT_EQ(flows, (std::set<std::string>{"tun_in 100.64.0.9 denied", "tun_in 100.64.0.3 allowed",
                                          "quic_in 100.64.0.3 allowed"}));
}

TEST_F(PacketPathsTest, FailedTunWriteIsCountedAndLogged) {
  b.device.fail_writes = true;
  auto link = Connect();
  a.paths.Route(b.ip, {link.at_a, false, "node-server"});
  StartTunLoop();
  a.device.HostSend(Ping(a.ip, b.ip, 10));
  ASSERT_TRUE(b.Dropped(DropReason::kTunWriteError));
  auto line = b.log.Find("tun_write_error");
  EXPECT_EQ(line["error"], "write tun-test: input/output error");
  EXPECT_EQ(line["tun_name"], "tun-test");
  EXPECT_EQ(b.stats.Snapshot()["tun_tx_bytes"], 0u);
  EXPECT_EQ(b.paths.Count("in 100.64.0.2 direct 84"), 1u);  // counted before the write
}

// Every way each path loses a packet: counted once under its reason and logged once under
// its event name at its level.
TEST_F(PacketPathsTest, EveryDropIsCountedAndLogged) {
  struct Case {
    std::string name;
    std::function<void(PacketPathsTest&)> arrange;
    std::vector<uint8_t> packet;
    Node PacketPathsTest::*at;
    DropReason reason;
    std::string level;
  };
  const std::string A = "100.64.0.2", B = "100.64.0.3";
  std::vector<Case> cases = {
      {"route error",
       [](PacketPathsTest& t) {
         t.a.routes.SetTun(
             [](auto) -> Result<dataplaneRouteDecision> { return fail("packet too small"); });
       },
       Ping(A, B, 20), &PacketPathsTest::a, DropReason::kTunRouteError, "error"},
      {"route drop",
       [](PacketPathsTest& t) {
         t.a.routes.SetTun([](auto) -> Result<dataplaneRouteDecision> {
           return dataplaneRouteDecision{.Drop = true, .Reason = "exit_node_unavailable"};
         });
       },
       Ping(A, B, 21), &PacketPathsTest::a, DropReason::kTunRouteDrop, "warn"},
      {"outbound denied", [](PacketPathsTest& t) { t.a.acl.allow = false; }, Ping(A, B, 22),
       &PacketPathsTest::a, DropReason::kACLDenied, "error"},
      {"oversized packet, refused not cut", [](PacketPathsTest&) {}, Ping(A, B, 23, 2000),
       &PacketPathsTest::a, DropReason::kDatagramEncodeError, "error"},
      {"sender identity mismatch",
       [](PacketPathsTest& t) {
         t.b.routes.SetInbound([](auto p, auto) -> Result<inboundPacketDecision> {
           return inboundPacketDecision{
               .SourceIP = p.src, .IdentityValid = false, .Reason = "source_not_sender"};
         });
       },
       Ping(A, B, 24), &PacketPathsTest::b, DropReason::kE2ESenderMismatch, "error"},
      {"inbound decision error",
       [](PacketPathsTest& t) {
         t.b.routes.SetInbound(
             [](auto, auto) -> Result<inboundPacketDecision> { return fail("source ip missing"); });
       },
       Ping(A, B, 25), &PacketPathsTest::b, DropReason::kE2ESourceIPMissing, "error"},
      {"sender unknown to the receiver",
       [](PacketPathsTest& t) { t.b.registry.Update(std::vector<routing::PeerStatus>{}); },
       Ping(A, B, 26), &PacketPathsTest::b, DropReason::kE2EDecryptError, "error"},
  };
  auto link = Connect();
  a.paths.Route(b.ip, {link.at_a, false, "node-server"});
  StartTunLoop();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    a.routes.SetTun(ScriptedRoutes::ToDestination);
    b.routes.SetInbound(ScriptedRoutes::FromSender);
    a.acl.allow = true;
    b.registry.Update(std::vector{a.Status()});
    c.arrange(*this);
    Node& n = this->*c.at;
    const auto event = std::string(dropReasonName(c.reason));
    const size_t before = n.log.Count(event);
    a.device.HostSend(c.packet);
    ASSERT_TRUE(n.Dropped(c.reason));
    ASSERT_EQ(n.log.Count(event), before + 1);
    EXPECT_EQ(n.log.Find(event)["level"], c.level);
  }
  EXPECT_EQ(a.log.Find("datagram_encode_error")["error"], "payload too large: 2063");
  EXPECT_EQ(a.log.Find("tun_packet_dropped")["reason"], "exit_node_unavailable");
  EXPECT_EQ(b.log.Find("e2e_sender_identity_mismatch")["expected_source"], "100.64.0.2");
  EXPECT_FALSE(b.device.HostReceive(50ms));
}

// A packet of `size` bytes from `src` to `dst` (IPv4 or IPv6) with protocol `proto`.
std::vector<uint8_t> IPPacket(std::string_view src, std::string_view dst, uint8_t proto,
                              size_t size = 64) {
  auto s = *base::IPAddr::Parse(src), d = *base::IPAddr::Parse(dst);
  std::vector<uint8_t> p(size, 0);
  if (s.Is4()) {
    p[0] = 0x45;
    p[2] = uint8_t(size >> 8);
    p[3] = uint8_t(size);
    p[8] = 1;
    p[9] = proto;
    std::copy_n(s.bytes().begin(), 4, p.begin() + 12);
    std::copy_n(d.bytes().begin(), 4, p.begin() + 16);
  } else {
    p[0] = 0x60;
    p[5] = uint8_t(size - 40);
    p[6] = proto;
    p[7] = 255;
    std::copy_n(s.bytes().begin(), 16, p.begin() + 8);
    std::copy_n(d.bytes().begin(), 16, p.begin() + 24);
  }
  return p;
}

// What the host sends to its own link at every link-up (router solicitations, MLD reports,
// mDNS) never reaches the route decision: counted, no event, nothing sent.
const std::vector<std::pair<std::string, std::vector<uint8_t>>>& LocalScopePackets() {
  static const std::vector<std::pair<std::string, std::vector<uint8_t>>> kPackets = {
      {"router solicitation", IPPacket("fe80::1", "ff02::2", 58)},
      {"MLD report from ::", IPPacket("::", "ff02::16", 0)},
      {"link-local unicast", IPPacket("fd74:6176:656c::2", "fe80::9", 58)},
      {"mDNS over IPv4", IPPacket("100.64.0.2", "224.0.0.251", 17)},
      {"IPv4 link-local", IPPacket("100.64.0.2", "169.254.1.1", 17)},
  };
  return kPackets;
}

TEST_F(PacketPathsTest, LocalScopeDestinationsNeverReachTheRouteDecision) {
  auto link = Connect();
  a.paths.Route(b.ip, {link.at_a, false, "node-server"});
  std::atomic<int> decisions{0};
  a.routes.SetTun([&](const base::ParsedPacket& p) {
    ++decisions;
    return ScriptedRoutes::ToDestination(p);
  });
  StartTunLoop();
  size_t n = 0;
  for (const auto& [name, packet] : LocalScopePackets()) {
    SCOPED_TRACE(name);
    a.device.HostSend(packet);
    ASSERT_TRUE(WaitFor([&] { return a.Drops(DropReason::kLocalScopeDest) == n + 1; }));
    ++n;
  }
  // A mesh packet behind them still crosses: the loop went on.
  auto ping = Ping(a.ip, b.ip, 40);
  a.device.HostSend(ping);
  auto got = b.device.HostReceive();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ping);
  EXPECT_EQ(decisions, 1);
  EXPECT_EQ(a.stats.DropSnapshot(),
            (std::map<std::string, uint64_t>{{"local_scope_destination", n}}));
  EXPECT_EQ(a.log.Count("e2e_encrypt_error") + a.log.Count("acl_denied") +
                a.log.Count("local_scope_destination"),
            0u);
}

// An authentic packet reaches the host only when it is for this node's mesh addresses or a
// forward its exit or LAN role takes on; a peer cannot route through the host to a third
// node. The real decisions, over b's router status, LAN routes and peer directory.
TEST_F(PacketPathsTest, OnlyPacketsForThisNodeOrItsRolesReachTheHost) {
  using tavelo::testing::IPPacket;
  const std::string a6 = "fd74:6176:656c::2", b6 = "fd74:6176:656c::3";
  control::RouterStatus exit_node;
  exit_node.IsExitNodeEnabled = true;
  control::RouterStatus redirected;  // b sends its internet traffic through a
  redirected.IsInternetRedirected = true;
  redirected.GatewayIP = a.ip;
  enum class Uses { kNothing, kExit, kLANExit };
  struct Case {
    std::string name;
    std::vector<uint8_t> packet;
    control::RouterStatus status;
    Uses uses;                          // what a asks of b, in b's peer directory
    std::optional<DropReason> dropped;  // none: delivered
  };
  const std::vector<Case> cases = {
      {"to this node's IPv4", Ping(a.ip, b.ip, 50), {}, Uses::kNothing, std::nullopt},
      {"to this node's IPv6", IPPacket(a6, b6, 17, 5000, 53), {}, Uses::kNothing, std::nullopt},
      {"to a third node's IPv4",
       Ping(a.ip, "100.64.0.9", 51),
       {},
       Uses::kNothing,
       DropReason::kTransitDest},
      {"to a third node's IPv6",
       IPPacket(a6, "fd74:6176:656c::9", 17, 5000, 53),
       {},
       Uses::kNothing,
       DropReason::kTransitDest},
      {"to a third node on an exit node", Ping(a.ip, "100.64.0.9", 52), exit_node, Uses::kExit,
       DropReason::kTransitDest},
      {"internet on an exit node", IPPacket(a.ip, "8.8.8.8", 6, 40000, 443), exit_node, Uses::kExit,
       std::nullopt},
      {"internet on a node that is no exit",
       IPPacket(a.ip, "8.8.8.8", 6, 40000, 443),
       {},
       Uses::kExit,
       DropReason::kE2ESenderMismatch},
      {"LAN exit it serves", IPPacket(a.ip, "192.168.1.10", 6, 40000, 22), exit_node,
       Uses::kLANExit, std::nullopt},
      {"LAN resource it serves as site gateway",
       IPPacket(a.ip, "192.168.7.10", 6, 40000, 443),
       {},
       Uses::kNothing,
       std::nullopt},
      {"LAN resource it does not serve",
       IPPacket(a.ip, "192.168.7.11", 6, 40000, 443),
       {},
       Uses::kNothing,
       DropReason::kE2ESenderMismatch},
      {"internet return to this node", IPPacket("8.8.8.8", b.ip, 6, 443, 40000), redirected,
       Uses::kNothing, std::nullopt},
      {"internet return to a third node", IPPacket("8.8.8.8", "100.64.0.9", 6, 443, 40000),
       redirected, Uses::kNothing, DropReason::kTransitDest},
  };
  access::aclStore lan;  // b is the site gateway of 192.168.7.10 only
  control::ACLSyncResponse payload;
  payload.updated_at = control::Time(std::chrono::seconds(1700000000));
  control::LANRoute route;
  route.resource_id = "res";
  route.router_peer_id = b.id;
  route.router_peer_ip = b.ip;
  route.destination = "192.168.7.10";
  route.protocol = "tcp";
  route.mesh_source_cidrs = {"100.64.0.0/10"};
  payload.lan_routes.push_back(route);
  ASSERT_TRUE(lan.Update(payload));

  // a hands every packet to b.
  a.routes.SetTun([this](const base::ParsedPacket& p) {
    auto d = ScriptedRoutes::ToDestination(p);
    d->TargetIP = *base::IPAddr::Parse(b.ip);
    return d;
  });
  auto link = Connect();
  a.paths.Route(b.ip, {link.at_a, false, "node-server"});
  StartTunLoop();
  std::map<DropReason, size_t> drops;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    routing::PeerStatus sender = a.Status();
    sender.MeshIPv6 = a6;
    if (c.uses == Uses::kExit) sender.SelectedExitNodeID = b.id;
    if (c.uses == Uses::kLANExit) sender.RouterLANExitNodeIDs = {b.id};
    b.registry.Update(std::vector{sender});
    tavelo::testing::FakeRouter router(c.status);
    routing::PacketRouteDecider decider(&router, b.id, b.ip, &b.registry, &lan, b6);
    // Replaced before the next packet, so it never outlives the decider.
    b.routes.SetInbound([&decider](const base::ParsedPacket& p, std::span<const std::string> s) {
      return decider.ForInbound(p, s);
    });
    a.device.HostSend(c.packet);
    if (!c.dropped) {
      auto got = b.device.HostReceive();
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.packet);
      continue;
    }
    const size_t n = ++drops[*c.dropped];
    ASSERT_TRUE(b.Dropped(*c.dropped, n));
    EXPECT_FALSE(b.device.HostReceive(50ms));
  }
  b.routes.SetInbound(ScriptedRoutes::FromSender);
  EXPECT_EQ(b.stats.Drops(DropReason::kTransitDest), 4u);
  auto line = b.log.Find("transit_packet_dropped");
  EXPECT_EQ(line["packet_source"], a.ip);
  EXPECT_EQ(line["packet_dest"], "100.64.0.9");
  EXPECT_EQ(line["reason"], "mesh_peer");
  EXPECT_EQ(line["peer_id"], link.at_b->RemoteAddress());
}

TEST_F(PacketPathsTest, WithoutEndToEndManagerNothingPasses) {
  a.e2e.reset();
  StartTunLoop();
  a.device.HostSend(Ping(a.ip, b.ip, 30));
  ASSERT_TRUE(a.Dropped(DropReason::kE2EDisabled));
  EXPECT_EQ(a.log.Find("e2e_disabled")["direction"], "tun_in");
}

TEST_F(PacketPathsTest, TunLoopEndsQuietlyAtShutdownAndLoudlyOnAReadError) {
  StartTunLoop();
  ctx.request_stop();
  a.device.Close();
  tasks.clear();
  ASSERT_TRUE(tun_result.has_value());
  EXPECT_TRUE(tun_result->has_value());
  EXPECT_EQ(a.log.Count("tun_read_error"), 0u);

  std::stop_source live;
  a.stats.SetTunReady(true);
  SocketDevice closed;
  closed.Close();
  auto h = a.TunHandles();
  auto r = readTunLoop(live.get_token(), closed, h);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "read tun-test: device closed");
  EXPECT_EQ(a.log.Find("tun_read_error")["tun_name"], "tun-test");
  EXPECT_EQ(a.stats.Snapshot()["tun_read_errors"], 1u);
  EXPECT_FALSE(a.stats.TunReady());
}

// A fault inside a connection task ends that task only: logged, and the hub forgets the
// connection.
TEST_F(PacketPathsTest, AFaultInAConnectionTaskIsContained) {
  b.routes.SetInbound([](auto, auto) -> Result<inboundPacketDecision> {
    throw std::runtime_error("decision exploded");
  });
  auto link = Connect();
  a.paths.Route(b.ip, {link.at_a, false, "node-server"});
  StartTunLoop();
  a.device.HostSend(Ping(a.ip, b.ip, 40));
  ASSERT_TRUE(WaitFor([&] { return b.log.Count("quic_conn_panic") == 1; }));
  auto line = b.log.Find("quic_conn_panic");
  EXPECT_EQ(line["error"], "decision exploded");
  EXPECT_EQ(line["peer_id"], link.at_b->RemoteAddress());
  EXPECT_TRUE(WaitFor([&] { return b.hub.isRelayMap().empty(); }));
}

}  // namespace
}  // namespace tavelo::dataplane

namespace tavelo::dataplane {
namespace {

using afxdp::testing::EthFrame;
using afxdp::testing::XdVeth;

// Node a takes frames from its AF_XDP interface (the near end of a veth; the test plays the
// LAN on the far end) through the ingress path; node b's receive path also hands every
// packet it delivers to its own AF_XDP consumer.
class AfxdpPacketPathsTest : public PacketPathsTest {
 public:
  std::unique_ptr<afxdp::Consumer> StartConsumer(afxdp::Consumer::ReceiveHandler h) {
    auto made = afxdp::NewConsumer({.Interface = lan.near(), .PeerMAC = "02:00:00:00:0b:01"});
    EXPECT_TRUE(made);
    auto c = std::move(*made);
    if (h) c->OnReceive(std::move(h));
    c->OnError([this](const Error& e) {
      std::lock_guard l(mu);
      errors.push_back(e.message());
    });
    XdVeth::RunIn(lan.near_ns(), [&] { ASSERT_TRUE(c->Start(ctx.get_token())); });
    return c;
  }
  std::vector<std::string> Errors() {
    std::lock_guard l(mu);
    return errors;
  }
  // Node A's packet path, fed from the interface.
  afxdp::IngressHandles IngressOfA() {
    return {.path = {.codec = a.codec,
                     .hub = a.hub,
                     .routes = *a.decider,
                     .paths = a.paths,
                     .acl = a.verdicts,
                     .stats = &a.stats,
                     .log = &a.log,
                     .e2e = a.e2e.get()}};
  }

  XdVeth lan{"p"};
  std::mutex mu;
  std::vector<std::string> errors;
};

TEST_F(AfxdpPacketPathsTest, FramesFromTheInterfaceCrossTheMesh) {
  auto link = Connect();
  a.paths.Route(b.ip, {link.at_a, false, "node-server"});
  auto h = IngressOfA();  // the path keeps a reference
  afxdp::afxdpIngressPath path(ctx.get_token(), h);
  auto c = StartConsumer([&](const afxdp::ReceivedFrame& f) { return path(f); });
  auto far = lan.FarSocket();

  auto ping = Ping(a.ip, b.ip, 1);
  XdVeth::SendFrame(far.get(), EthFrame(XdVeth::kNearMac, XdVeth::kFarMac, 0x0800, ping));
  auto got = b.device.HostReceive();
  ASSERT_TRUE(got) << ::testing::PrintToString(a.stats.DropSnapshot())
                   << ::testing::PrintToString(a.stats.Snapshot())
                   << ::testing::PrintToString(Errors());
  EXPECT_EQ(*got, ping);
  EXPECT_TRUE(WaitFor([&] { return a.stats.Snapshot()["afxdp_rx_bytes"] == ping.size(); }));
  EXPECT_TRUE(WaitFor([&] { return a.paths.Count("out 100.64.0.3 direct 84") == 1u; }));

  // ARP is dropped and counted before the route decision, without an event.
  XdVeth::SendFrame(
      far.get(), EthFrame(XdVeth::kNearMac, XdVeth::kFarMac, 0x0806, std::vector<uint8_t>(28, 1)));
  ASSERT_TRUE(WaitFor([&] { return a.Drops(DropReason::kAFXDPNotIP) == 1; }));
  EXPECT_EQ(a.log.Count("af_xdp_not_ip"), 0u);

  // No live connection for the target: recorded unreachable and broadcast to every direct
  // peer, which delivers it.
  auto lost = Ping(a.ip, b.ip, 2);
  a.paths.Route(b.ip, {});
  XdVeth::SendFrame(far.get(), EthFrame(XdVeth::kNearMac, XdVeth::kFarMac, 0x0800, lost));
  got = b.device.HostReceive();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, lost);
  EXPECT_EQ(a.paths.Count("unreachable 100.64.0.3 no_route"), 1u);

  // A denied packet: "acl_denied", nothing sent.
  a.acl.allow = false;
  XdVeth::SendFrame(far.get(),
                    EthFrame(XdVeth::kNearMac, XdVeth::kFarMac, 0x0800, Ping(a.ip, b.ip, 5)));
  ASSERT_TRUE(a.Dropped(DropReason::kACLDenied));
  EXPECT_TRUE(Errors().empty());
}

TEST_F(AfxdpPacketPathsTest, LocalScopeDestinationsNeverReachTheRouteDecision) {
  std::atomic<int> decisions{0};
  a.routes.SetTun([&](const base::ParsedPacket& p) {
    ++decisions;
    return ScriptedRoutes::ToDestination(p);
  });
  auto h = IngressOfA();  // the path keeps a reference
  afxdp::afxdpIngressPath path(ctx.get_token(), h);
  for (const auto& [name, packet] : LocalScopePackets()) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(path({.bytes = packet, .ip = true}));
  }
  EXPECT_EQ(decisions, 0);
  EXPECT_EQ(a.Drops(DropReason::kLocalScopeDest), LocalScopePackets().size());
  EXPECT_EQ(a.log.Count("e2e_encrypt_error") + a.log.Count("acl_denied") +
                a.log.Count("local_scope_destination"),
            0u);
}

TEST_F(AfxdpPacketPathsTest, EveryDeliveredPacketAlsoLeavesTheInterfaceEvenWhenTunFails) {
  auto c = StartConsumer({});
  auto far = lan.FarSocket();
  b.device.fail_writes = true;
  auto link = ConnectWith([&](ConnTaskHandles& h) { h.afxdp = c.get(); });
  a.paths.Route(b.ip, {link.at_a, false, "node-server"});
  StartTunLoop();
  auto ping = Ping(a.ip, b.ip, 3);
  a.device.HostSend(ping);
  auto frame = XdVeth::CatchFrame(far.get(), [&](const std::vector<uint8_t>& f) {
    return f.size() == ping.size() + 14 && std::equal(ping.begin(), ping.end(), f.begin() + 14);
  });
  ASSERT_TRUE(frame) << "the packet never left the AF_XDP interface";
  EXPECT_EQ(*frame, EthFrame(XdVeth::kFarMac, XdVeth::kNearMac, 0x0800, ping));
  EXPECT_TRUE(b.Dropped(DropReason::kTunWriteError));
  EXPECT_TRUE(WaitFor([&] { return b.stats.Snapshot()["afxdp_tx_bytes"] == ping.size(); }));

  // A closed consumer: the copy is lost, counted and logged.
  ASSERT_TRUE(c->Close());
  a.device.HostSend(Ping(a.ip, b.ip, 4));
  EXPECT_TRUE(b.Dropped(DropReason::kAFXDPSendError));
}

}  // namespace
}  // namespace tavelo::dataplane
