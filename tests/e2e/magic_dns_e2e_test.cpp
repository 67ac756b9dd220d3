// The built agent serving mesh DNS as an operator runs it: in a network namespace whose veth
// carries the node's mesh address, with the host's resolver files replaced by the test's own
// through a private mount namespace. dig and curl ask it; the coordinator double serves the
// peer list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "base/base64.h"
#include "dns/dns_netns.h"
#include "testutil/coordinator_double.h"
#include "testutil/testutil.h"

namespace tavelo {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(MagicDNSAgent, AnswersMeshNamesOnItsMeshAddress) {
  testing::DNSNetns netns;
  ASSERT_TRUE(netns.ok());
  testing::TempDir dir;
  testing::CoordinatorDouble coord;
  coord.Script("GET", "/v1/peers",
               {{.body = R"([{"id":"n2","mesh_ip":"100.64.0.9","dns_name":"node2.tavelo.mesh",
                              "last_seen":"0001-01-01T00:00:00Z"}])"}});
  testing::WriteFile(dir / "identity.json",
                     R"({"id":"node-1","name":"n1","mesh_ip":"100.64.0.7",)"
                     R"("dns_name":"n1.tavelo.mesh","token":"node-token",)"
                     R"("e2e_public_key":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=",)"
                     R"("e2e_private_key":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA="})");
  // The agent sees a copy of /etc whose resolv.conf is a plain file of the test's (a bind
  // mount over the file alone could not be replaced by a rename), never the host's.
  std::string etc = (dir / "etc").string();
  // Nor does it reload the host's services: its systemctl is one that fails.
  std::filesystem::create_directories(dir / "bin");
  testing::WriteFile(dir / "bin" / "systemctl", "#!/bin/sh\nexit 1\n");
  std::filesystem::permissions(dir / "bin" / "systemctl", std::filesystem::perms::owner_all);
  std::string agent = testing::BuiltProgram("src/tavelo-agent").string();
  std::string script = "cp -a /etc " + etc + " && rm -f " + etc + "/resolv.conf && printf " +
                       "'nameserver 192.0.2.53\\n' > " + etc + "/resolv.conf && rm -rf " + etc +
                       "/systemd/resolved.conf.d && mount --bind " + etc + " /etc && exec \"$@\"";
  testing::BackgroundProcess proc(
      {"unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", agent,
       "--coordinator-url=" + coord.url(), "--insecure-http", "--listen=127.0.0.1:18081",
       "--identity=" + (dir / "identity.json").string(), "--tun=" + testing::UniqueTunName(),
       "--quic-listen=", "--trust-mesh-ca=false", "--remote-ssh-enabled=false",
       "--magic-dns-refresh=1", "--magic-dns-ttl=45"},
      dir / "agent.out",
      {"HOME=" + dir.path().string(),
       "PATH=" + (dir / "bin").string() + ":" + std::string(std::getenv("PATH"))});
  auto log = [&] { return testing::ReadFile(dir / "agent.out"); };
  ASSERT_TRUE(
      testing::WaitFor([&] { return log().find("\"magic_dns_ready\"") != std::string::npos; }, 30s))
      << log();
  EXPECT_THAT(log(), HasSubstr(R"("addr":"100.64.0.7:53")"));
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        auto r = testing::Run(
            {"dig", "@100.64.0.7", "+noedns", "+tries=1", "+time=2", "node2.tavelo.mesh"});
        return r.out.find("node2.tavelo.mesh.\t45\tIN\tA\t100.64.0.9") != std::string::npos;
      },
      30s))
      << log();
  auto tcp = testing::Run({"dig", "@100.64.0.7", "+tcp", "+noedns", "node2.tavelo.mesh"});
  EXPECT_THAT(tcp.out, HasSubstr("100.64.0.9"));
  // The DNS-over-HTTP stub on its default loopback address.
  ASSERT_TRUE(testing::WaitFor([&] { return testing::Accepting("127.0.0.1", 8853); }));
  auto doh = testing::Run(
      {"sh", "-c",
       "curl -sS --max-time 10 -H 'accept: application/dns-message' "
       "'http://127.0.0.1:8853/dns-query?dns=AAABAAABAAAAAAAABW5vZGUyBnRhdmVsbwRtZXNoAAABAAE' | od "
       "-An -tx1 | tr -d ' \\n'"});
  EXPECT_THAT(doh.out, HasSubstr("0000858000010001")) << doh.err;
  EXPECT_THAT(doh.out, HasSubstr("64400009")) << doh.out;

  // The host resolver: inside a container nothing is touched; elsewhere the file fallbacks
  // write into the test's files (no system bus here).
  if (std::filesystem::exists("/.dockerenv") || std::filesystem::exists("/run/.containerenv")) {
    ASSERT_TRUE(testing::WaitFor(
        [&] { return log().find("container_dns_system_config_skipped") != std::string::npos; }));
    EXPECT_EQ(testing::ReadFile(dir / "etc" / "resolv.conf"), "nameserver 192.0.2.53\n");
  } else {
    ASSERT_TRUE(testing::WaitFor([&] {
      return testing::ReadFile(dir / "etc" / "resolv.conf").starts_with("nameserver 100.64.0.7\n");
    }));
    EXPECT_THAT(testing::ReadFile(dir / "etc" / "systemd" / "resolved.conf.d" / "tavelo.conf"),
                HasSubstr("DNS=100.64.0.7\nDomains=~tavelo.mesh\n"));
  }
  proc.Signal(SIGTERM);
  EXPECT_EQ(proc.Wait(40s), 0) << log();
}

}  // namespace
}  // namespace tavelo
