// The mesh DNS task as it runs in the agent, in a namespace of its own: dig and kdig over UDP
// and TCP, dnsmasq as the real upstream beside a silent one, zones and forwarders served by
// the coordinator double, and the DNS-over-HTTP stub driven by curl.
#include "dns/magic_dns_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/base64.h"
#include "dns/dns_netns.h"
#include "dns/ldns_view.h"
#include "testutil/coordinator_double.h"
#include "testutil/log_capture.h"
#include "testutil/testutil.h"

namespace tavelo::dns {
namespace {

using testing::BuildQuery;
using ::testing::Each;
using ::testing::Eq;
using ::testing::HasSubstr;
using testing::ParseMessage;

const std::string kMeshIP = "100.64.0.7";
const std::string kFixtures = std::string(TAVELO_SOURCE_DIR) + "/tests/dns/fixtures/";

// A plain UDP client bound to `source`, with a bounded wait for each reply.
class UdpClient {
 public:
  explicit UdpClient(const std::string& source = kMeshIP) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &a.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UdpClient() { ::close(fd_); }
  void Send(const std::string& msg, const std::string& ip = kMeshIP, int port = 53) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    ::sendto(fd_, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  std::string Receive() {
    std::string buf(65535, '\0');
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? size_t(n) : 0);
    return buf;
  }
  std::string Ask(const std::string& msg, const std::string& ip = kMeshIP, int port = 53) {
    Send(msg, ip, port);
    return Receive();
  }

 private:
  int fd_ = -1;
};

// A UDP socket that takes queries and never answers: the dead upstream.
class SilentUpstream {
 public:
  explicit SilentUpstream(int port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~SilentUpstream() { ::close(fd_); }

 private:
  int fd_ = -1;
};

class MagicDNSServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(netns_.ok());
    coord_ = std::make_unique<testing::CoordinatorDouble>();
    coord_->Script("GET", "/v1/peers", {{.body_file = kFixtures + "peers.json"}});
    coord_->Script("GET", "/v1/dns/sync", {{.body_file = kFixtures + "dns_sync_full.json"}});
    auto client = control::Client::Create(coord_->url(), "node-token");
    ASSERT_TRUE(client.has_value());
    client_ = std::move(*client);
    dnsmasq_ = std::make_unique<testing::BackgroundProcess>(
        std::vector<std::string>{
            "dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
            "--pid-file=", "--user=root", "--listen-address=127.0.0.1", "--bind-interfaces",
            "--port=5300", "--address=/up.example/192.0.2.77", "--address=/static.test/192.0.2.78"},
        dir_ / "dnsmasq.log");
    testing::WriteFile(dir_ / "resolv.conf", "nameserver 192.0.2.53\n");
  }

  void Start(core::Config cfg = {}) {
    if (cfg.MagicDNSAddr.empty()) cfg.MagicDNSAddr = "127.0.0.1:53";
    if (cfg.MagicDNSDomain.empty()) cfg.MagicDNSDomain = "Tavelo.Mesh.";
    cfg.MagicDNSTTL = 30;
    cfg.MagicDNSRefresh = 1;
    if (cfg.MagicDNSUpstreams.empty()) cfg.MagicDNSUpstreams = "127.0.0.1:5301,127.0.0.1:5300";
    cfg.TunName = "dmesh";
    MagicDNSOptions opts;
    opts.resolv_conf = dir_ / "resolv.conf";
    opts.resolver.dropin_dir = dir_ / "resolved.conf.d";
    opts.resolver.resolv_conf = dir_ / "resolv.conf";
    opts.resolver.container_markers = {dir_ / "dockerenv"};
    opts.resolver.systemctl = "false";
    opts.sync_first_delay = std::chrono::milliseconds(0);
    opts.on_ready = [this](const std::string&) { ready_ = true; };
    opts.exposure = &exposure_;
    task_ = std::jthread([this, cfg, opts](std::stop_token st) {
      magicDNSLoop(st, cfg, client_.get(), kMeshIP, &log_, opts);
      done_ = true;
    });
  }

  // Waits until the server answers mesh names from the peer list and zones from the sync.
  void WaitServing() {
    ASSERT_TRUE(testing::WaitFor([&] { return ready_.load(); }));
    UdpClient c;
    ASSERT_TRUE(testing::WaitFor([&] {
      auto mesh = ParseMessage(c.Ask(BuildQuery({.name = "node1.tavelo.mesh."})));
      auto zone = ParseMessage(c.Ask(BuildQuery({.name = "corp.example."})));
      return mesh && mesh->rcode == 0 && zone && zone->rcode == 0 && !zone->answer.empty();
    }));
  }

  testing::ProgramResult Dig(std::vector<std::string> args) {
    std::vector<std::string> argv = {"dig", "@" + kMeshIP, "+noedns", "+tries=1", "+time=5"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::Run(argv);
  }

  testing::DNSNetns netns_;
  testing::TempDir dir_;
  std::unique_ptr<testing::CoordinatorDouble> coord_;
  std::unique_ptr<control::Client> client_;
  std::unique_ptr<testing::BackgroundProcess> dnsmasq_;
  SilentUpstream silent_{5301};
  testing::LogCapture log_;
  access::meshDNSView exposure_;
  std::atomic<bool> ready_{false}, done_{false};
  std::jthread task_;
};

// The exposure code sees the synced forwarders through the view start-up hands over.
TEST_F(MagicDNSServerTest, PublishesTheStateForTheExposureCode) {
  EXPECT_TRUE(exposure_.forwarderHosts().empty());
  Start();
  WaitServing();
  auto hosts = exposure_.forwarderHosts();
  ASSERT_FALSE(hosts.empty());
  EXPECT_THAT(hosts, Each(Eq("127.0.0.1")));
}

TEST_F(MagicDNSServerTest, DigOverUdpAndTcp) {
  Start();
  WaitServing();
  for (std::string transport : {"+notcp", "+tcp"}) {
    auto r = Dig({transport, "+norecurse", "Node1.Tavelo.Mesh", "A"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("status: NOERROR")) << transport;
    EXPECT_THAT(r.out, HasSubstr("flags: qr aa ra;")) << transport;
    EXPECT_THAT(r.out, HasSubstr("Node1.Tavelo.Mesh.\t30\tIN\tA\t100.64.0.9")) << r.out;

    r = Dig({transport, "ghost.tavelo.mesh"});
    EXPECT_THAT(r.out, HasSubstr("status: NXDOMAIN")) << transport;
    EXPECT_THAT(r.out, HasSubstr("flags: qr aa rd ra;")) << transport;
    r = Dig({transport, "-c", "CH", "node1.tavelo.mesh", "A"});
    EXPECT_THAT(r.out, HasSubstr("status: REFUSED")) << transport;
    r = Dig({transport, "node2.tavelo.mesh", "AAAA"});
    EXPECT_THAT(r.out, HasSubstr("IN\tAAAA\tfd74:6176:656c::10")) << r.out;
    r = Dig({transport, "x.dev.corp.example"});
    EXPECT_THAT(r.out, HasSubstr("x.dev.corp.example.\t120\tIN\tA\t192.0.2.5")) << r.out;
    r = Dig({transport, "web.corp.example"});
    EXPECT_THAT(r.out, HasSubstr("web.corp.example.\t300\tIN\tCNAME\tapp.corp.example.")) << r.out;
    EXPECT_THAT(r.out, HasSubstr("app.corp.example.\t90\tIN\tA\t192.0.2.7")) << r.out;
    r = Dig({transport, "peer.corp.example"});
    EXPECT_THAT(r.out, HasSubstr("node1.tavelo.mesh.\t30\tIN\tA\t100.64.0.9")) << r.out;
  }
  // kdig reads the same answer.
  auto k = testing::Run({"kdig", "@" + kMeshIP, "+noedns", "+tcp", "node1.tavelo.mesh", "A"});
  EXPECT_THAT(k.out, HasSubstr("100.64.0.9")) << k.out << k.err;
  EXPECT_THAT(k.out, HasSubstr("status: NOERROR"));
}

TEST_F(MagicDNSServerTest, MalformedRepliesAndOddOpcodes) {
  Start();
  WaitServing();
  UdpClient c;
  // Neither a 5-byte datagram nor a message that is itself a reply gets an answer: the first
  // datagram back is the answer to the query sent after them.
  c.Send(std::string("\x12\x34\x01\x00\x00", 5));
  c.Send(BuildQuery({.name = "node1.tavelo.mesh.", .id = 0x1111, .qr = true}));
  auto v = ParseMessage(c.Ask(BuildQuery({.name = "node1.tavelo.mesh.", .id = 0x2222})));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->id, 0x2222);

  // Opcodes other than QUERY (STATUS, NOTIFY, UPDATE) are not implemented: NOTIMP, the
  // opcode echoed, nothing answered.
  for (uint8_t opcode : {2, 4, 5}) {
    SCOPED_TRACE(int(opcode));
    v = ParseMessage(
        c.Ask(BuildQuery({.name = "node1.tavelo.mesh.", .id = 0x3333, .opcode = opcode})));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->id, 0x3333);
    EXPECT_EQ(v->opcode, opcode);
    EXPECT_EQ(v->rcode, 4);
    EXPECT_TRUE(v->answer.empty());
  }
  auto d = Dig({"+opcode=notify", "node1.tavelo.mesh", "A"});
  EXPECT_THAT(d.out, HasSubstr("status: NOTIMP")) << d.out;

  // TCP: a zero length prefix closes the connection without a reply.
  auto r = testing::Run({"/usr/bin/python3", "-c",
                         "import socket; s=socket.create_connection(('100.64.0.7',53),5); "
                         "s.sendall(b'\\x00\\x00'); s.settimeout(5); print(len(s.recv(10)))"});
  EXPECT_EQ(r.out, "0\n") << r.err;
}

// Linux takes a packet for the mesh address on any interface: a LAN host that sends to it
// learns nothing, over either transport, while mesh and loopback sources are answered.
TEST_F(MagicDNSServerTest, SourcesOutsideTheMeshAreRefused) {
  Start();
  WaitServing();
  for (std::string transport : {"+notcp", "+tcp"}) {
    SCOPED_TRACE(transport);
    for (std::string name : {"node1.tavelo.mesh", "corp.example", "www.up.example"}) {
      SCOPED_TRACE(name);
      auto lan = Dig({"-b", "192.168.77.1", transport, name, "A"});
      EXPECT_THAT(lan.out, HasSubstr("status: REFUSED")) << lan.out;
      EXPECT_THAT(lan.out, HasSubstr("ANSWER: 0,")) << lan.out;
      if (name == "www.up.example") continue;  // forwarding: covered below
      auto mesh = Dig({"-b", kMeshIP, transport, name, "A"});
      EXPECT_THAT(mesh.out, HasSubstr("status: NOERROR")) << mesh.out;
      EXPECT_THAT(mesh.out, HasSubstr("ANSWER: 1,")) << mesh.out;
    }
  }
}

TEST_F(MagicDNSServerTest, ForwardedRepliesAreDnsmasqsOwnBytes) {
  Start();
  WaitServing();
  UdpClient c;
  auto via_forwarder = BuildQuery({.name = "www.up.example.", .id = 0x4242});
  auto via_static = BuildQuery({.name = "host.static.test.", .id = 0x4343});
  for (const auto& q : {via_forwarder, via_static}) {
    std::string direct = c.Ask(q, "127.0.0.1", 5300);
    ASSERT_FALSE(direct.empty());
    EXPECT_EQ(c.Ask(q), direct);
  }
  auto v = ParseMessage(c.Ask(via_forwarder));
  ASSERT_TRUE(v);
  ASSERT_EQ(v->answer.size(), 1u);
  EXPECT_EQ(v->answer[0].rdata, "192.0.2.77");

  // Over TCP the forward goes to dnsmasq's TCP side.
  auto r = Dig({"+tcp", "www.up.example"});
  EXPECT_THAT(r.out, HasSubstr("192.0.2.77")) << r.out;

  // A client outside the mesh is refused anything forwarded, mesh names included.
  UdpClient lan("192.168.77.1");
  for (const auto& q : {via_forwarder, BuildQuery({.name = "node1.tavelo.mesh."})}) {
    v = ParseMessage(lan.Ask(q));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->rcode, 5);
    EXPECT_TRUE(v->answer.empty());
  }
}

TEST_F(MagicDNSServerTest, DeadUpstreamDoesNotHoldMeshNames) {
  Start();
  WaitServing();
  UdpClient c;
  // The only target of dead.example never answers; the mesh name asked after it comes back
  // first, and the forwarded query ends as REFUSED after its time limit.
  c.Send(BuildQuery({.name = "a.dead.example.", .id = 0x0D0D}));
  c.Send(BuildQuery({.name = "node1.tavelo.mesh.", .id = 0x0E0E}));
  auto first = ParseMessage(c.Receive());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, 0x0E0E);
  auto second = ParseMessage(c.Receive());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, 0x0D0D);
  EXPECT_EQ(second->rcode, 5);
}

// The process's open descriptors; none left to list them counts as every one taken.
size_t OpenDescriptors() {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/self/fd", ec);
  if (ec) return SIZE_MAX;
  return static_cast<size_t>(std::distance(it, std::filesystem::directory_iterator()));
}

// The process's soft descriptor limit lowered for one test, put back after it.
class NoFileLimit {
 public:
  explicit NoFileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~NoFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST(ForwardDescriptorBudget, KeepsHalfTheSoftLimitAndAtLeastTheReserve) {
  struct Case {
    uint64_t soft_limit;
    size_t budget;
  } cases[] = {
      {0, 0},
      {100, 0},
      {256, 0},
      {257, 1},
      {512, 256},
      {1024, 512},
      {65536, kMaxForwardDescriptors},
      {RLIM_INFINITY, kMaxForwardDescriptors},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dnsForwardDescriptorBudget(c.soft_limit), c.budget) << c.soft_limit;
  }
}

TEST_F(MagicDNSServerTest, SilentUpstreamFloodStaysWithinTheDescriptorLimit) {
  constexpr rlim_t kLimit = 512;
  NoFileLimit limit(kLimit);
  Start();
  WaitServing();
  const size_t before = OpenDescriptors();
  // 3,000 queries whose one upstream never answers, paced so the server's socket buffer
  // keeps them all, each forward held for its full time limit.
  UdpClient flood;
  size_t peak = 0;
  for (int i = 0; i < 3000; ++i) {
    flood.Send(BuildQuery(
        {.name = "q" + std::to_string(i) + ".dead.example.", .id = static_cast<uint16_t>(i)}));
    if (i % 100 == 99) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      peak = std::max(peak, OpenDescriptors());
    }
  }
  peak = std::max(peak, OpenDescriptors());
  // The rest of the process keeps a reserve: what the API, QUIC and the TUN device open.
  EXPECT_LE(peak, kLimit - 128) << "before the flood: " << before;
  std::vector<int> reserve;
  for (int i = 0; i < 64; ++i) reserve.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_THAT(reserve, ::testing::Not(::testing::Contains(-1)));
  for (int fd : reserve) ::close(fd);
  // Mesh names still answer over TCP (an accepted connection needs a descriptor) and UDP.
  auto tcp = Dig({"+tcp", "node1.tavelo.mesh", "A"});
  EXPECT_EQ(tcp.exit_code, 0) << tcp.out << tcp.err;
  EXPECT_THAT(tcp.out, HasSubstr("status: NOERROR"));
  UdpClient c;
  auto mesh = ParseMessage(c.Ask(BuildQuery({.name = "node1.tavelo.mesh.", .id = 0x0E0E})));
  ASSERT_TRUE(mesh);
  EXPECT_EQ(mesh->rcode, 0);
  EXPECT_FALSE(mesh->answer.empty());
  // Once the forwards have run out of time their sockets are gone.
  EXPECT_TRUE(testing::WaitFor([&] { return OpenDescriptors() <= before + 8; }))
      << OpenDescriptors() << " open, " << before << " before";
}

TEST_F(MagicDNSServerTest, DoHRepliesMatchUdpAndFollowTheStatusTable) {
  core::Config cfg;
  cfg.MagicDNSDoHAddr = "127.0.0.1:8853";
  Start(cfg);
  WaitServing();
  ASSERT_TRUE(testing::WaitFor([&] { return log_.Count("magic_dns_doh_ready") == 1; }));
  EXPECT_EQ(log_.Find("magic_dns_doh_ready")["addr"], "127.0.0.1:8853");
  UdpClient c;
  const std::string url = "http://127.0.0.1:8853/dns-query";
  auto curl = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl",       "-sS",
                                     "--max-time", "10",
                                     "-o",         (dir_ / "body").string(),
                                     "-D",         (dir_ / "head").string(),
                                     "-w",         "%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = testing::Run(argv);
    return std::make_pair(r.out, testing::ReadFile(dir_ / "body"));
  };
  for (std::string name :
       {"node1.tavelo.mesh.", "web.corp.example.", "www.up.example.", "nothing.invalid."}) {
    auto q = BuildQuery({.name = name, .id = 0});
    std::string udp = c.Ask(q);
    ASSERT_FALSE(udp.empty()) << name;
    auto get = curl({url + "?dns=" + base::Base64UrlEncode(q)});
    EXPECT_EQ(get.first, "200") << name;
    EXPECT_EQ(get.second, udp) << name;
    EXPECT_THAT(testing::ReadFile(dir_ / "head"), HasSubstr("application/dns-message"));
    testing::WriteFile(dir_ / "q.bin", q);
    auto post = curl({"-H", "Content-Type: application/dns-message; charset=x", "--data-binary",
                      "@" + (dir_ / "q.bin").string(), url});
    EXPECT_EQ(post.first, "200") << name;
    EXPECT_EQ(post.second, udp) << name;
  }
  auto q = BuildQuery({.name = "node1.tavelo.mesh.", .id = 0});
  testing::WriteFile(dir_ / "q.bin", q);
  testing::WriteFile(dir_ / "big.bin", std::string(65536, 'x'));
  std::string padded = base::Base64UrlEncode(q);
  while (padded.size() % 4) padded += "=";
  struct Case {
    std::vector<std::string> args;
    std::string status, body;
  } cases[] = {
      {{url}, "400", "missing dns parameter\n"},
      {{url + "?dns=%20"}, "400", "missing dns parameter\n"},
      {{url + "?dns=" + padded}, "400", "invalid dns parameter\n"},
      {{url + "?dns=" + base::Base64UrlEncode(std::string("abc"))}, "400", "refused\n"},
      {{"-H", "Content-Type: text/plain", "--data-binary", "@" + (dir_ / "q.bin").string(), url},
       "415",
       "unsupported content type\n"},
      {{"-H", "Content-Type:", "--data-binary", "@" + (dir_ / "q.bin").string(), url}, "200", ""},
      {{"-H", "Content-Type: application/dns-message", "--data-binary",
        "@" + (dir_ / "big.bin").string(), url},
       "400",
       "invalid body\n"},
      {{"-X", "PUT", url}, "405", "method not allowed\n"},
      {{url + "/?dns=" + base::Base64UrlEncode(q)}, "404", ""},
  };
  for (const auto& c2 : cases) {
    auto [status, body] = curl(c2.args);
    EXPECT_EQ(status, c2.status) << c2.args.front() << " " << c2.args.back();
    if (!c2.body.empty()) EXPECT_EQ(body, c2.body) << c2.args.back();
    if (status == "405")
      EXPECT_THAT(testing::ReadFile(dir_ / "head"), HasSubstr("Allow: GET, POST"));
  }
}

TEST_F(MagicDNSServerTest, HostResolverFilesPointAtTheMeshAddress) {
  Start();
  WaitServing();
  // No system bus and a failing systemctl: the drop-in is written and resolv.conf gets the
  // lines; the synced domains follow.
  ASSERT_TRUE(testing::WaitFor([&] {
    return testing::ReadFile(dir_ / "resolved.conf.d" / "tavelo.conf").find("corp.example") !=
           std::string::npos;
  }));
  std::string dropin = testing::ReadFile(dir_ / "resolved.conf.d" / "tavelo.conf");
  EXPECT_THAT(dropin, HasSubstr("[Resolve]\nDNS=100.64.0.7\nDomains=~tavelo.mesh "));
  EXPECT_THAT(dropin, HasSubstr("~corp.example"));
  EXPECT_THAT(dropin, HasSubstr("~up.example"));
  EXPECT_EQ(testing::ReadFile(dir_ / "resolv.conf"),
            "nameserver 100.64.0.7\nsearch tavelo.mesh\nnameserver 192.0.2.53\n");
  EXPECT_GE(log_.Count("system_resolver_config_error"), 1u);
  EXPECT_GE(log_.Count("systemd_resolved_reload_error"), 1u);
}

TEST(MagicDNSServerStart, AddressInUseOrMissingStartsNothing) {
  testing::DNSNetns netns;
  ASSERT_TRUE(netns.ok());
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  ::inet_pton(AF_INET, kMeshIP.c_str(), &a.sin_addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // In use, and an address other than the mesh address that the host does not have: the
  // task ends at once, with nothing else started.
  struct Case {
    std::string configured, addr, error;
  } cases[] = {
      {"0.0.0.0:53", "100.64.0.7:53", "listen udp 100.64.0.7:53: bind: address already in use"},
      {"192.0.2.10:53", "192.0.2.10:53",
       "listen udp 192.0.2.10:53: bind: cannot assign requested address"},
  };
  for (const auto& c : cases) {
    testing::LogCapture log;
    core::Config cfg;
    cfg.MagicDNSAddr = c.configured;
    cfg.MagicDNSDoHAddr = "127.0.0.1:8853";
    std::stop_source stop;
    magicDNSLoop(stop.get_token(), cfg, nullptr, kMeshIP, &log);
    EXPECT_THAT(log.Messages(), ::testing::ElementsAre("magic_dns_error"));
    EXPECT_EQ(log.Find("magic_dns_error")["addr"], c.addr);
    EXPECT_EQ(log.Find("magic_dns_error")["error"], c.error);
  }
  ::close(fd);
}

TEST(MagicDNSServerStart, WaitsForTheMeshAddressToAppear) {
  testing::DNSNetns netns;
  ASSERT_TRUE(netns.ok());
  testing::LogCapture log;
  core::Config cfg;
  cfg.MagicDNSAddr = "127.0.0.1:53";
  cfg.MagicDNSDoHAddr = "";
  cfg.MagicDNSTTL = 30;
  MagicDNSOptions opts;
  opts.bind_retry_max = std::chrono::milliseconds(50);
  opts.resolver.container_markers = {"/"};  // acts as a container: the host is not touched
  std::atomic<bool> ready{false};
  std::atomic<int> waits{0};
  opts.on_ready = [&](const std::string&) { ready = true; };
  opts.on_bind_wait = [&] { ++waits; };
  auto coord = std::make_unique<testing::CoordinatorDouble>();
  auto client = control::Client::Create(coord->url(), "t");
  ASSERT_TRUE(client.has_value());
  std::jthread task(
      [&](std::stop_token st) { magicDNSLoop(st, cfg, client->get(), "100.64.0.8", &log, opts); });
  // The mesh address is waited for quietly.
  ASSERT_TRUE(testing::WaitFor([&] { return waits >= 3; }));
  EXPECT_FALSE(ready);
  EXPECT_TRUE(log.Messages().empty());
  ASSERT_EQ(testing::Run({"ip", "addr", "add", "100.64.0.8/32", "dev", "dmesh"}).exit_code, 0);
  ASSERT_TRUE(testing::WaitFor([&] { return ready.load(); }));
  EXPECT_EQ(log.Count("magic_dns_error"), 0u);
  EXPECT_EQ(log.Find("magic_dns_ready")["addr"], "100.64.0.8:53");
  EXPECT_TRUE(
      testing::WaitFor([&] { return log.Count("container_dns_system_config_skipped") == 1; }));
}

}  // namespace
}  // namespace tavelo::dns
