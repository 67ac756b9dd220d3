// The XDP ACL: the rule entries built from coordinator rules, and the program itself,
// compiled by the host's clang, checked by the kernel's verifier and run by the kernel on
// hand-made frames (bpf_prog_test_run_opts) after each Sync; attached to a veth in a
// namespace, its maps read back with bpftool.
#include "access/xdp_acl_controller.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/bpf.h>
#include <pwd.h>
#include <sched.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/bpf/bpf_loader.h"
#include "base/process.h"
#include "testutil/testutil.h"

namespace tavelo::access::xdpacl {
namespace {

using ::testing::HasSubstr;

control::ACLRule Rule(std::string action, std::string proto, std::string src, std::string dst,
                      std::string ports) {
  control::ACLRule r;
  r.action = std::move(action);
  r.protocol = std::move(proto);
  r.source = std::move(src);
  r.destination = std::move(dst);
  r.ports = std::move(ports);
  return r;
}

// Addresses are given byte by byte in the order they have on the wire, so the expected entry does
// not depend on the host's byte order; the ports are plain numbers.
aclRule Entry(std::array<uint8_t, 4> src, std::array<uint8_t, 4> smask, std::array<uint8_t, 4> dst,
              std::array<uint8_t, 4> dmask, uint8_t proto, uint8_t action, uint16_t ps,
              uint16_t pe) {
  aclRule e{};
  std::copy(src.begin(), src.end(), e.SrcIP);
  std::copy(smask.begin(), smask.end(), e.SrcMask);
  std::copy(dst.begin(), dst.end(), e.DstIP);
  std::copy(dmask.begin(), dmask.end(), e.DstMask);
  e.Proto = proto;
  e.Action = action;
  e.PortStart = ps;
  e.PortEnd = pe;
  return e;
}

TEST(XdpAclEntries, PortRanges) {
  struct Case {
    std::string text;
    std::vector<portRange> want;
  };
  // Pieces that are no port from 1 to 65535 are dropped without failing the rest: of 22,
  // 8000-8010, 70000 and x two ranges remain. A reversed range is swapped, so 9000-8990 becomes
  // 8990 to 9000. Overlapping ranges are kept as they are, in the order of the text.
  for (const Case& c : std::vector<Case>{
           {"", {}},
           {"22, 8000-8010, 70000, x", {{22, 22}, {8000, 8010}}},
           {"9000-8990", {{8990, 9000}}},
           {"0", {}},
           {"abc", {}},
           {" 53 ,,1-65535", {{53, 53}, {1, 65535}}},
           {"5-", {}},
       }) {
    EXPECT_EQ(parsePortRanges(c.text), c.want) << c.text;
  }
}

TEST(XdpAclEntries, Addresses) {
  struct Case {
    std::string text;
    std::array<uint8_t, 4> addr, mask;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"", {}, {}, ""},
           {" ANY ", {}, {}, ""},
           {"192.0.2.7", {192, 0, 2, 7}, {255, 255, 255, 255}, ""},
           {"::ffff:192.0.2.7", {192, 0, 2, 7}, {255, 255, 255, 255}, ""},
           {"192.0.2.77/25", {192, 0, 2, 0}, {255, 255, 255, 128}, ""},
           {"10.0.0.0/0", {}, {}, ""},
           {"10.0.0.300", {}, {}, "invalid ip 10.0.0.300"},
           {"10.0.0.0/33", {}, {}, "invalid cidr 10.0.0.0/33"},
       }) {
    auto r = parseAddr(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << c.text;
    // The bytes are copied, not shifted together, since parseAddr's numbers hold the address in
    // network order in memory.
    uint32_t a, m;
    std::memcpy(&a, c.addr.data(), 4);
    std::memcpy(&m, c.mask.data(), 4);
    EXPECT_EQ(r->first, a) << c.text;
    EXPECT_EQ(r->second, m) << c.text;
  }
}

TEST(XdpAclEntries, BuildEntries) {
  const std::array<uint8_t, 4> any{}, net{192, 0, 2, 0}, mask24{255, 255, 255, 0};
  // Six rules become four entries: the first gives one entry per valid port range, three are
  // skipped, and the last two give one each. A port text without a valid range, like abc, and the
  // ports of an ICMP rule end as range 0 to 0.
  std::vector<control::ACLRule> rules = {
      Rule("allow", "tcp", "", "192.0.2.0/24", "22, 8000-8010, 70000, x"),
      Rule("reject", "tcp", "", "", ""),             // unknown action: skipped
      Rule("deny", "gre", "", "", ""),               // unknown protocol: skipped
      Rule("deny", "tcp", "2001:db8::/32", "", ""),  // IPv6: skipped
      Rule(" Block ", "ICMP", "", "192.0.2.0/24", "22"),
      Rule("drop", "", "any", "", "abc"),
  };
  rules[0].enabled = false;  // not consulted
  auto e = buildEntries(rules);
  ASSERT_TRUE(e) << e.error().message();
  // Protocol 6 is TCP, 1 is ICMP and 0 is any; action 1 is allow and 0 is deny, which block and
  // drop also mean. Entries keep the order of the rules.
  EXPECT_EQ(*e, (std::vector<aclRule>{Entry(any, any, net, mask24, 6, 1, 22, 22),
                                      Entry(any, any, net, mask24, 6, 1, 8000, 8010),
                                      Entry(any, any, net, mask24, 1, 0, 0, 0),
                                      Entry(any, any, any, any, 0, 0, 0, 0)}));
  // Unlike an unknown action or protocol, a malformed address fails the whole build, and the
  // message names the side it was on.
  auto bad = buildEntries(std::vector{Rule("allow", "tcp", "10.0.0.300", "", "")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "xdp acl source: invalid ip 10.0.0.300");
  bad = buildEntries(std::vector{Rule("allow", "tcp", "", "10.0.0.1/40", "")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "xdp acl destination: invalid cidr 10.0.0.1/40");
}

TEST(XdpAclCompile, WithoutClangIsUnavailable) {
  testing::TempDir empty;
  auto r = compileObject(empty.path().string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "xdp acl unavailable: clang not found");
  EXPECT_TRUE(IsXDPUnavailable(r.error()));

  // New looks clang up on the process's PATH.
  std::string saved = std::getenv("PATH");
  ::setenv("PATH", empty.path().c_str(), 1);
  // The interface lo exists, so the missing clang is what fails. PATH is put back before the
  // asserts, which could leave the test early.
  auto c = Controller::New({.Interface = "lo"}, nullptr);
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(c);
  EXPECT_TRUE(IsXDPUnavailable(c.error())) << c.error().message();
}

TEST(XdpAclCompile, ClangFailureIsUnavailable) {
  // A "clang" that refuses every source.
  testing::TempDir dir;
  testing::WriteFile(dir / "clang", "#!/bin/sh\necho 'error: no bpf target' >&2\nexit 1\n");
  ::chmod((dir / "clang").c_str(), 0755);
  auto r = compileObject(dir.path().string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "xdp acl unavailable: clang failed: error: no bpf target");
  EXPECT_TRUE(IsXDPUnavailable(r.error()));
}

TEST(XdpAclController, EmptyInterfaceAndNoController) {
  EXPECT_EQ(Controller::New({}, nullptr).error().message(), "xdp acl interface is empty");
  EXPECT_EQ(Controller::New({.Interface = "xdnosuch0"}, nullptr).error().message(),
            "xdp acl interface lookup: No such device");
  // A null controller counts as no filter: Sync has nothing to do and reports success.
  EXPECT_TRUE(Sync(nullptr, std::vector{Rule("allow", "", "", "", "")}));
}

// A veth pair in two fresh namespaces ("xdc<pid>" holds the end the program goes on).
class XdpAclNetns : public ::testing::Test {
 protected:
  // The process id in the names keeps parallel runs apart. Linux allows 15 characters for an
  // interface name, and xdca with a 7-digit id has 11.
  void SetUp() override {
    std::string id = std::to_string(::getpid());
    ns_ = "xdc" + id;
    peer_ns_ = "xdd" + id;
    iface_ = "xdca" + id;
    ASSERT_EQ(testing::Run({"ip", "netns", "add", ns_}).exit_code, 0);
    ASSERT_EQ(testing::Run({"ip", "netns", "add", peer_ns_}).exit_code, 0);
    ASSERT_EQ(testing::Run({"ip", "link", "add", iface_, "netns", ns_, "type", "veth", "peer",
                            "name", "xdcb" + id, "netns", peer_ns_})
                  .exit_code,
              0);
    ASSERT_EQ(testing::Run({"ip", "-n", ns_, "link", "set", iface_, "up"}).exit_code, 0);
  }
  // Deleting a namespace takes its end of the veth pair with it, and with one end the other. gtest
  // calls this after a failed SetUp as well, so the results are not checked.
  void TearDown() override {
    testing::Run({"ip", "netns", "del", ns_});
    testing::Run({"ip", "netns", "del", peer_ns_});
  }

  // Runs `fn` on a thread inside the program's namespace.
  void InNs(const std::function<void()>& fn) {
    // setns moves only the calling thread, so a thread of its own leaves the test's thread in its
    // first namespace. An ASSERT in here ends the lambda, not the test.
    std::thread t([&] {
      int fd = ::open(("/var/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
      ::close(fd);
      fn();
    });
    t.join();
  }

  // Only creation has to happen inside the namespace, where the interface can be looked up; the
  // returned controller is used from the test's own thread. The result is null after a failure, so
  // callers assert on it.
  std::unique_ptr<Controller> New() {
    std::unique_ptr<Controller> c;
    InNs([&] {
      auto made = Controller::New({.Interface = iface_}, nullptr);
      ASSERT_TRUE(made) << made.error().message();
      c = std::move(*made);
    });
    return c;
  }

  std::string ns_, peer_ns_, iface_;
};

struct FrameSpec {
  std::array<uint8_t, 4> src{192, 0, 2, 5}, dst{198, 51, 100, 7};
  uint8_t proto = 6;
  uint16_t dport = 443;
  uint16_t frag_offset = 0;  // in 8-byte units
  bool more_fragments = false;
  uint16_t ether_type = 0x0800;
};

std::vector<uint8_t> Frame(const FrameSpec& s) {
  // Ethernet header, IPv4 header and 20 bytes of payload headers: 14 + 20 + 20 = 54 bytes.
  std::vector<uint8_t> f(14 + 20 + 20, 0);
  f[12] = uint8_t(s.ether_type >> 8);
  f[13] = uint8_t(s.ether_type);
  uint8_t* ip = f.data() + 14;
  // Version 4 and a header of 5 words of 4 bytes, so the ports start at ip + 20.
  ip[0] = 0x45;
  ip[3] = 40;
  // The flag shares 16 bits with the offset: offset 185 gives the bytes 0x00 0xb9 and stands for
  // 185 * 8 = 1480 bytes into the packet.
  uint16_t frag = uint16_t((s.more_fragments ? 0x2000 : 0) | s.frag_offset);
  ip[6] = uint8_t(frag >> 8);
  ip[7] = uint8_t(frag);
  ip[8] = 64;
  ip[9] = s.proto;
  std::copy(s.src.begin(), s.src.end(), ip + 12);
  std::copy(s.dst.begin(), s.dst.end(), ip + 16);
  uint8_t* l4 = ip + 20;
  // Source port 40000 (0x9c40); the destination port follows, 443 as 0x01 0xbb. These bytes are
  // written for every protocol, also ICMP.
  l4[0] = 0x9c;
  l4[1] = 0x40;
  l4[2] = uint8_t(s.dport >> 8);
  l4[3] = uint8_t(s.dport);
  return f;
}

uint32_t Verdict(const Controller& c, const FrameSpec& s) {
  // The kernel runs the loaded program on the frame in memory, so nothing crosses the veth. On
  // failure 0 comes back, which is XDP_ABORTED and no verdict the tests expect.
  auto r = base::bpf::TestRunXdp(c.ProgramFd(), Frame(s));
  EXPECT_TRUE(r) << r.error().message();
  return r ? r->verdict : 0;
}

TEST_F(XdpAclNetns, VerdictTable) {
  auto c = New();
  ASSERT_TRUE(c);
  const FrameSpec tcp443, tcp444{.dport = 444};
  const FrameSpec icmp{.proto = 1}, udp53{.proto = 17, .dport = 53},
      udp54{.proto = 17, .dport = 54};
  // A later fragment whose bytes where a port would be read 443.
  const FrameSpec later_fragment{.frag_offset = 185};
  const FrameSpec first_fragment{.more_fragments = true};
  const FrameSpec arp{.ether_type = 0x0806};
  struct Step {
    std::string what;
    std::vector<control::ACLRule> rules;
    std::vector<std::pair<FrameSpec, uint32_t>> frames;
  };
  // All steps share one controller, so each Sync must replace the rules of the step before. Once
  // there is a rule, IPv4 packets that match none are dropped, like port 444 in the second step,
  // while ARP still passes. In the third step the deny stands before the wider allow and decides
  // for 443.
  for (const Step& step : std::vector<Step>{
           {"no rules: everything passes",
            {},
            {{tcp443, XDP_PASS}, {icmp, XDP_PASS}, {later_fragment, XDP_PASS}, {arp, XDP_PASS}}},
           {"deny :443, then the default",
            {Rule("deny", "tcp", "", "198.51.100.0/24", "443")},
            {{tcp443, XDP_DROP}, {tcp444, XDP_DROP}, {arp, XDP_PASS}}},
           {"deny :443, allow the rest of the net",
            {Rule("deny", "tcp", "", "198.51.100.0/24", "443"),
             Rule("allow", "", "", "198.51.100.0/24", "")},
            {{tcp443, XDP_DROP}, {tcp444, XDP_PASS}}},
           {"protocol 0 with a port range matches other protocols on addresses alone",
            {Rule("allow", "any", "192.0.2.0/24", "", "53")},
            {{icmp, XDP_PASS}, {udp53, XDP_PASS}, {udp54, XDP_DROP}, {tcp443, XDP_DROP}}},
           {"a later fragment takes the default verdict, never a port rule",
            {Rule("allow", "tcp", "", "", "443")},
            {{first_fragment, XDP_PASS}, {later_fragment, XDP_DROP}, {tcp443, XDP_PASS}}},
           {"back to no rules",
            {},
            {{tcp444, XDP_PASS}, {udp54, XDP_PASS}, {later_fragment, XDP_PASS}}},
       }) {
    SCOPED_TRACE(step.what);
    ASSERT_TRUE(c->Sync(step.rules));
    for (auto& [frame, want] : step.frames) EXPECT_EQ(Verdict(*c, frame), want);
  }
}

TEST_F(XdpAclNetns, FailedSyncLeavesTheFilterOpen) {
  auto c = New();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Sync(std::vector{Rule("deny", "tcp", "", "", "443")}));
  // Port 444 matches no rule; its drop shows that the filter is closed before the failing Sync.
  ASSERT_EQ(Verdict(*c, {.dport = 444}), XDP_DROP);

  auto bad = c->Sync(std::vector{Rule("allow", "tcp", "10.0.0.300", "", "")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "xdp acl source: invalid ip 10.0.0.300");
  // The failed call does not keep the old rules: the packet dropped above now passes.
  EXPECT_EQ(Verdict(*c, {.dport = 444}), XDP_PASS);

  std::string many;
  // Each port becomes an entry of its own, so 1025 ports are one more than the limit of 1024.
  for (int i = 1; i <= 1025; ++i) many += std::to_string(i) + ",";
  // A good set first closes the filter again; without it the pass below could be left over from
  // the earlier failure.
  ASSERT_TRUE(c->Sync(std::vector{Rule("deny", "tcp", "", "", "443")}));
  auto over = c->Sync(std::vector{Rule("deny", "tcp", "", "", many)});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "xdp acl entry limit exceeded");
  EXPECT_EQ(Verdict(*c, {.dport = 444}), XDP_PASS);

  // 1024 entries fit, the last one still decides.
  many = "";
  for (int i = 1; i <= 1024; ++i) many += std::to_string(i) + ",";
  ASSERT_TRUE(c->Sync(std::vector{Rule("allow", "tcp", "", "", many)}));
  EXPECT_EQ(Verdict(*c, {.dport = 1024}), XDP_PASS);
  EXPECT_EQ(Verdict(*c, {.dport = 1025}), XDP_DROP);
}

nlohmann::json Bpftool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"bpftool", "-j"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testing::Run(argv);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return nlohmann::json::parse(r.out);
}

// The map's entries as bpftool dumps them: key -> value bytes.
std::map<uint32_t, std::vector<uint8_t>> Dump(uint32_t map_id) {
  std::map<uint32_t, std::vector<uint8_t>> out;
  for (auto& e : Bpftool({"map", "dump", "id", std::to_string(map_id)})) {
    uint32_t key = 0;
    auto k = e["key"];
    // The key's bytes come as hex strings, lowest first on a little-endian host, so they are
    // joined from index 3 down: 01 00 00 00 gives 1.
    for (int i = 3; i >= 0; --i)
      key = key << 8 | uint32_t(std::stoul(k[i].get<std::string>(), nullptr, 16));
    std::vector<uint8_t> v;
    for (auto& b : e["value"]) v.push_back(uint8_t(std::stoul(b.get<std::string>(), nullptr, 16)));
    out[key] = v;
  }
  return out;
}

template <typename T>
std::vector<uint8_t> Bytes(const T& v) {
  auto p = reinterpret_cast<const uint8_t*>(&v);
  return {p, p + sizeof(T)};
}

TEST_F(XdpAclNetns, AttachedAndMapsReadBackByBpftool) {
  auto c = New();
  ASSERT_TRUE(c);
  // The program ip link shows on the interface, and its two maps.
  auto link = testing::Run({"ip", "-n", ns_, "-j", "link", "show", iface_});
  auto prog_id = nlohmann::json::parse(link.out)[0]["xdp"]["prog"]["id"].get<uint32_t>();
  auto prog = Bpftool({"prog", "show", "id", std::to_string(prog_id)});
  EXPECT_EQ(prog["name"], "xdp_acl");
  // Kernel map ids start at 1, so 0 can mean not found.
  uint32_t rules_id = 0, meta_id = 0;
  for (auto& id : prog["map_ids"]) {
    auto m = Bpftool({"map", "show", "id", std::to_string(id.get<uint32_t>())});
    if (m["name"] == "acl_rules") rules_id = id;
    if (m["name"] == "acl_meta") meta_id = id;
  }
  ASSERT_NE(rules_id, 0u);
  ASSERT_NE(meta_id, 0u);
  // A new controller starts open, with the same meta value as after an empty Sync.
  EXPECT_EQ(Dump(meta_id)[0], Bytes(aclMeta{0, 1, 0}));

  ASSERT_TRUE(c->Sync(std::vector{Rule("allow", "tcp", "", "192.0.2.0/24", "22, 8000-8010")}));
  // The last field is the entry count: 22 and 8000-8010 make 2, stored at keys 0 and 1.
  EXPECT_EQ(Dump(meta_id)[0], Bytes(aclMeta{1, 0, 2}));
  auto rules = Dump(rules_id);
  const std::array<uint8_t, 4> any{}, net{192, 0, 2, 0}, mask{255, 255, 255, 0};
  EXPECT_EQ(rules[0], Bytes(Entry(any, any, net, mask, 6, 1, 22, 22)));
  EXPECT_EQ(rules[1], Bytes(Entry(any, any, net, mask, 6, 1, 8000, 8010)));

  // An empty set zeroes what was used and opens the filter.
  ASSERT_TRUE(c->Sync({}));
  EXPECT_EQ(Dump(meta_id)[0], Bytes(aclMeta{0, 1, 0}));
  rules = Dump(rules_id);
  EXPECT_EQ(rules[0], Bytes(aclRule{}));
  EXPECT_EQ(rules[1], Bytes(aclRule{}));

  // Close detaches the program, so ip link no longer names xdp; a second Close and a later Sync
  // also succeed.
  ASSERT_TRUE(c->Close());
  link = testing::Run({"ip", "-n", ns_, "link", "show", iface_});
  EXPECT_EQ(link.out.find("xdp"), std::string::npos) << link.out;
  EXPECT_TRUE(c->Close());
  EXPECT_TRUE(c->Sync(std::vector{Rule("deny", "", "", "", "")}));  // closed: nothing to do
}

// Without the capability the kernel refuses the program: an error, never a crash.
TEST_F(XdpAclNetns, WithoutCapabilityIsUnavailable) {
  passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // Creation runs inside the namespace so that the interface is found and the failure comes from
  // loading.
  InNs([&] {
    // Starts as a failure with another text, so the message check below also proves that the
    // lambda ran.
    Result<std::unique_ptr<Controller>> made = fail("not run");
    auto ran = base::RunAsUser({"nobody", nobody->pw_uid, nobody->pw_gid},
                               [&] { made = Controller::New({.Interface = iface_}, nullptr); });
    ASSERT_TRUE(ran) << ran.error().message();
    ASSERT_FALSE(made);
    EXPECT_TRUE(IsXDPUnavailable(made.error())) << made.error().message();
    EXPECT_THAT(made.error().message(), HasSubstr("xdp acl load collection: "));
  });
  auto link = testing::Run({"ip", "-n", ns_, "link", "show", iface_});
  EXPECT_EQ(link.out.find("xdp"), std::string::npos);
}

}  // namespace
}  // namespace tavelo::access::xdpacl
