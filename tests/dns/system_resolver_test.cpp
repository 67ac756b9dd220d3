// The host-resolver set-up against a stand-in systemd-resolved on a private bus, and its file
// fallbacks in folders of the test's own. The host's resolver is never touched.
#include "dns/system_resolver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "testutil/log_capture.h"
#include "testutil/testutil.h"

namespace tavelo::dns {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using json = nlohmann::json;

// A record counts once its newline is there, so a last line that the other process is still
// writing is left for a later call, which reads the file afresh.
std::vector<json> Records(const std::filesystem::path& p) {
  std::vector<json> out;
  std::string text = testing::ReadFile(p);
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(json::parse(text.substr(start, nl - start)));
  return out;
}

// The stand-in resolved on a bus of its own; the process's system bus points at it.
class ResolvedDouble {
 public:
  explicit ResolvedDouble(const testing::TempDir& dir, std::vector<std::string> failing = {}) {
    std::vector<std::string> argv = {
        "dbus-run-session",
        "--",
        "/usr/bin/python3",
        std::string(TAVELO_SOURCE_DIR) + "/tests/support/resolved_double.py",
        (dir / "calls.jsonl").string(),
        (dir / "bus-address").string()};
    argv.insert(argv.end(), failing.begin(), failing.end());
    record_ = dir / "calls.jsonl";
    proc_ = std::make_unique<testing::BackgroundProcess>(argv, dir / "resolved.log");
    ok_ = testing::WaitFor([&] { return std::filesystem::exists(dir / "bus-address"); },
                           std::chrono::seconds(20));
    if (ok_) ::setenv("DBUS_SYSTEM_BUS_ADDRESS", testing::ReadFile(dir / "bus-address").c_str(), 1);
  }
  ~ResolvedDouble() { ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }
  bool ok() const { return ok_; }
  std::vector<json> Calls() const { return Records(record_); }
  std::string Output() const { return proc_->Output(); }

 private:
  std::unique_ptr<testing::BackgroundProcess> proc_;
  std::filesystem::path record_;
  bool ok_ = false;
};

class SystemResolverTest : public ::testing::Test {
 protected:
  // The drop-in folder is named but not created, so its later presence shows that the file
  // fallback ran. The resolv.conf link leads to a file with mode 0640, which lets a test see
  // whether an update keeps both. The container marker is absent, and systemctl fails until a test
  // changes that.
  void SetUp() override {
    paths_.dropin_dir = dir_ / "etc" / "systemd" / "resolved.conf.d";
    std::filesystem::create_directories(dir_ / "run");
    testing::WriteFile(dir_ / "run" / "resolv.conf", "# generated\nnameserver 192.0.2.53\n");
    ::chmod((dir_ / "run" / "resolv.conf").c_str(), 0640);
    std::filesystem::create_symlink(dir_ / "run" / "resolv.conf", dir_ / "resolv.conf");
    paths_.resolv_conf = dir_ / "resolv.conf";
    paths_.container_markers = {dir_ / "dockerenv"};
    SetSystemctl(1);
  }
  // A systemctl that records its arguments and ends with `status`.
  void SetSystemctl(int status) {
    testing::WriteFile(dir_ / "systemctl", "#!/bin/sh\necho \"$@\" >> " +
                                               (dir_ / "systemctl.calls").string() + "\nexit " +
                                               std::to_string(status) + "\n");
    ::chmod((dir_ / "systemctl").c_str(), 0755);
    paths_.systemctl = (dir_ / "systemctl").string();
  }
  testing::TempDir dir_;
  ResolverPaths paths_;
  testing::LogCapture log_;
  std::stop_source stop_;
};

TEST_F(SystemResolverTest, ResolvedGetsTheLinkSettingsWithTheirSignatures) {
  ResolvedDouble resolved(dir_);
  ASSERT_TRUE(resolved.ok()) << resolved.Output();
  SystemResolver r(paths_, &log_);
  r.ensureSystemResolver(stop_.get_token(), "100.64.0.7:53", "lo",
                         dnsSystemDomains("Tavelo.Mesh.", {"corp.example", "tavelo.mesh", ""}));
  std::vector<std::string> got;
  for (const auto& c : resolved.Calls()) {
    got.push_back(c["member"].get<std::string>() + " " + c["signature"].get<std::string>() + " " +
                  c["path"].get<std::string>() + " " + c["args"].dump());
  }
  // A leading digit in a path element is escaped as an underscore and its hex code: loopback is
  // link 1, and the character 1 is 0x31.
  const std::string link = "/org/freedesktop/resolve1/link/_31";
  // The order counts: the link is looked up first because the calls after it use its path, and the
  // cache is flushed last, after the new settings. Family 2 is AF_INET, and true in a domain pair
  // means that the domain is for routing only. FlushCaches has an empty signature, hence the two
  // spaces.
  EXPECT_THAT(
      got,
      ElementsAre(
          "GetLink i /org/freedesktop/resolve1 [1]",
          "SetDNS a(iay) " + link + " [[[2,[100,64,0,7]]]]",
          "SetDomains a(sb) " + link + " [[[\"tavelo.mesh\",true],[\"corp.example\",true]]]",
          "SetDefaultRoute b " + link + " [false]", "SetDNSSEC s " + link + " [\"no\"]",
          "SetDNSOverTLS s " + link + " [\"no\"]", "FlushCaches  /org/freedesktop/resolve1 []"));
  auto line = log_.Find("systemd_resolved_link_configured");
  EXPECT_EQ(line["interface"], "lo");
  EXPECT_EQ(line["dns_server"], "100.64.0.7:53");
  EXPECT_EQ(line["domains"], json::array({"~tavelo.mesh", "~corp.example"}));
  EXPECT_EQ(line["domains_count"], 2);
  EXPECT_FALSE(std::filesystem::exists(paths_.dropin_dir));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "systemctl.calls"));

  // An IPv6 listen address on another port: family 10, 16 bytes, no port sent.
  r.ensureSystemResolver(stop_.get_token(), "[fd74:6176:656c::7]:5353", "lo",
                         dnsSystemDomains("tavelo.mesh", {}));
  auto calls = resolved.Calls();
  ASSERT_GE(calls.size(), 9u);
  // The first run made seven calls, at index 0 to 6. In the second run GetLink is 7 and SetDNS is
  // 8.
  EXPECT_EQ(calls[8]["args"].dump(), "[[[10,[253,116,97,118,101,108,0,0,0,0,0,0,0,0,0,7]]]]");
}

TEST_F(SystemResolverTest, OptionalCallsOnlyWarnAndARefusedLinkFallsBackToFiles) {
  {
    ResolvedDouble resolved(dir_, {"SetDNSSEC", "FlushCaches"});
    ASSERT_TRUE(resolved.ok());
    SystemResolver r(paths_, &log_);
    r.ensureSystemResolver(stop_.get_token(), "100.64.0.7:53", "lo",
                           dnsSystemDomains("tavelo.mesh", {}));
    EXPECT_EQ(log_.Count("systemd_resolved_dnssec_error"), 1u);
    EXPECT_EQ(log_.Find("systemd_resolved_dnssec_error")["interface"], "lo");
    EXPECT_EQ(log_.Count("systemd_resolved_dot_error"), 0u);
    EXPECT_EQ(log_.Count("systemd_resolved_flush_error"), 1u);
    EXPECT_EQ(log_.Count("systemd_resolved_link_configured"), 1u);
  }
  // A leftover bus-address file would satisfy the next wait at once and lead to the bus that has
  // just ended. The old calls go too, so that the record starts empty.
  std::filesystem::remove(dir_ / "bus-address");
  std::filesystem::remove(dir_ / "calls.jsonl");
  ResolvedDouble resolved(dir_, {"SetDomains"});
  ASSERT_TRUE(resolved.ok());
  SystemResolver r(paths_, &log_);
  r.ensureSystemResolver(stop_.get_token(), "100.64.0.7:53", "lo",
                         dnsSystemDomains("tavelo.mesh", {}));
  EXPECT_THAT(log_.Find("system_resolver_config_error")["error"].get<std::string>(),
              HasSubstr("set resolved domains on lo: refused by test"));
  EXPECT_TRUE(std::filesystem::exists(paths_.dropin_dir / "tavelo.conf"));
}

TEST_F(SystemResolverTest, FileFallbacksAndASecondRunThatWritesNothing) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir_ / "no-bus").string()).c_str(), 1);
  SystemResolver r(paths_, &log_);
  auto domains = dnsSystemDomains("tavelo.mesh", {"corp.example"});
  r.ensureSystemResolver(stop_.get_token(), "100.64.0.7:5353", "lo", domains);
  EXPECT_EQ(testing::ReadFile(paths_.dropin_dir / "tavelo.conf"),
            "[Resolve]\nDNS=100.64.0.7\nDomains=~tavelo.mesh ~corp.example\n");
  // The reload was tried but ended with status 1, so the drop-in alone is not enough and
  // resolv.conf is changed as well.
  EXPECT_EQ(testing::ReadFile(dir_ / "systemctl.calls"), "reload systemd-resolved\n");
  // The new lines go on top because resolvers try name servers in the order listed; the old
  // content stays below. The search line gets the mesh domain but not corp.example.
  EXPECT_EQ(testing::ReadFile(dir_ / "resolv.conf"),
            "nameserver 100.64.0.7\nsearch tavelo.mesh\n# generated\nnameserver 192.0.2.53\n");
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "resolv.conf"));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "run" / "resolv.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_THAT(log_.Messages(),
              ElementsAre("system_resolver_config_error", "systemd_resolved_reload_error"));

  // The second run finds everything in place: neither file is replaced.
  struct stat dropin1 {
  }, resolv1{};
  ::stat((paths_.dropin_dir / "tavelo.conf").c_str(), &dropin1);
  ::stat((dir_ / "run" / "resolv.conf").c_str(), &resolv1);
  r.ensureSystemResolver(stop_.get_token(), "100.64.0.7:5353", "lo", domains);
  struct stat dropin2 {
  }, resolv2{};
  ::stat((paths_.dropin_dir / "tavelo.conf").c_str(), &dropin2);
  ::stat((dir_ / "run" / "resolv.conf").c_str(), &resolv2);
  // A file put in place by rename has a new inode number, so equal numbers show that no such swap
  // took place.
  EXPECT_EQ(dropin1.st_ino, dropin2.st_ino);
  EXPECT_EQ(resolv1.st_ino, resolv2.st_ino);
  EXPECT_EQ(log_.Count("system_resolver_file_fallback_error"), 0u);

  // A working reload ends the fallback before resolv.conf.
  SetSystemctl(0);
  // This text lacks the name server, so it would change if the fallback went on after the reload.
  testing::WriteFile(dir_ / "run" / "resolv.conf", "search corp.example tavelo.mesh\n");
  r.ensureSystemResolver(stop_.get_token(), "100.64.0.7:53", "lo", domains);
  EXPECT_EQ(testing::ReadFile(dir_ / "resolv.conf"), "search corp.example tavelo.mesh\n");
  // Without the drop-in folder, resolv.conf: a present search line gets only the name server.
  SetSystemctl(1);
  r.ensureSystemResolver(stop_.get_token(), "0.0.0.0:53", "", domains);
  EXPECT_EQ(testing::ReadFile(dir_ / "resolv.conf"),
            "nameserver 127.0.0.1\nsearch corp.example tavelo.mesh\n");
  EXPECT_THAT(log_.Events().back().msg, "systemd_resolved_reload_error");
  bool saw_empty_iface = false;
  for (const auto& e : log_.Lines())
    if (e["msg"] == "system_resolver_config_error" && e["error"] == "tun interface name is empty")
      saw_empty_iface = true;
  EXPECT_TRUE(saw_empty_iface);
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST_F(SystemResolverTest, UnreadableResolvConfAndContainers) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir_ / "no-bus").string()).c_str(), 1);
  paths_.dropin_dir = dir_ / "run" / "resolv.conf" / "sub";  // a file where a folder must be
  paths_.resolv_conf = dir_ / "missing";
  SystemResolver r(paths_, &log_);
  r.ensureSystemResolver(stop_.get_token(), "100.64.0.7:53", "lo", dnsSystemDomains("m", {}));
  // The messages follow the attempts: bus, drop-in folder, resolv.conf, then one for the fallback
  // as a whole. No reload error appears, because without a drop-in there is nothing to reload.
  EXPECT_THAT(log_.Messages(),
              ElementsAre("system_resolver_config_error", "systemd_resolved_dir_error",
                          "resolv_conf_update_error", "system_resolver_file_fallback_error"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));

  testing::WriteFile(dir_ / "dockerenv", "");
  testing::LogCapture log;
  SystemResolver c(paths_, &log);
  // The marker now exists, so neither the bus nor the files are tried; either would log errors as
  // above. Three runs on one resolver report the skip once.
  for (int i = 0; i < 3; ++i)
    c.ensureSystemResolver(stop_.get_token(), "100.64.0.7:53", "lo", dnsSystemDomains("m", {}));
  EXPECT_THAT(log.Messages(), ElementsAre("container_dns_system_config_skipped"));
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST(ResolverAddress, ListenAddressForms) {
  // A wildcard is an address to listen on, not one to give to clients as their server, so it turns
  // into loopback. The IPv6 wildcard further down gives the IPv4 loopback too.
  auto a = parseResolverListenAddress("0.0.0.0:53");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Host, "127.0.0.1");
  EXPECT_EQ(a->Family, 2);
  EXPECT_EQ(a->Address, (std::vector<uint8_t>{127, 0, 0, 1}));
  // An IPv4-mapped address is unwrapped: the last four of its 16 bytes remain, and the family is 2
  // instead of 10.
  a = parseResolverListenAddress("[::ffff:100.64.0.7]:53");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Family, 2);
  EXPECT_EQ(a->Address, (std::vector<uint8_t>{100, 64, 0, 7}));
  // Here host and port split well and the address check fails; nope has no port and already fails
  // at the split. The two texts keep these cases apart.
  EXPECT_EQ(parseResolverListenAddress("node:53").error().message(),
            "resolver listen host \"node\" is not an IP address");
  EXPECT_THAT(parseResolverListenAddress("nope").error().message(),
              HasSubstr("parse resolver listen address: "));
  EXPECT_EQ(nameserverForListenAddr("[::]:53"), "127.0.0.1");
  EXPECT_EQ(nameserverForListenAddr("[fd74:6176:656c::7]:53"), "fd74:6176:656c::7");
  auto d = dnsSystemDomains("Tavelo.Mesh.", {"corp.example", "tavelo.mesh", ""});
  EXPECT_EQ(d, (std::vector<resolvedLinkDomain>{{"tavelo.mesh", true}, {"corp.example", true}}));
}

}  // namespace
}  // namespace tavelo::dns
