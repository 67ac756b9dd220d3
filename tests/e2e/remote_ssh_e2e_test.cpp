// The agent with remote SSH on, in a network namespace of its own: the server comes up on
// 127.0.0.1:22022 and answers OpenSSH's client; with the port taken, start-up fails.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace tavelo {
namespace {

using namespace std::chrono_literals;

std::string WriteIdentity(const testing::TempDir& dir) {
  std::string path = (dir / "identity.json").string();
  testing::WriteFile(path, R"({"id":"node-ssh","name":"n1","mesh_ip":"100.64.0.7",)"
                           R"("dns_name":"n1.tavelo.mesh",)"
                           R"("e2e_public_key":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=",)"
                           R"("e2e_private_key":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA="})");
  return path;
}

TEST(RemoteSSHE2E, PortTakenEndsStartUp) {
  testing::TempDir dir;
  std::string agent = testing::BuiltProgram("src/tavelo-agent").string();
  // Python binds the port, keeps the socket across exec and becomes the agent.
  std::string py =
      "import os,socket,sys\n"
      "s=socket.socket(); s.bind(('127.0.0.1',22022)); s.listen(); "
      "os.set_inheritable(s.fileno(),True)\n"
      "os.execv(sys.argv[1], sys.argv[1:])\n";
  auto r = testing::Run(
      {"unshare", "-n", "sh", "-c", "ip link set lo up && exec python3 -c \"$0\" \"$@\"", py, agent,
       "--coordinator-url=http://127.0.0.1:9", "--insecure-http",
       "--identity=" + WriteIdentity(dir), "--store=" + (dir / "store").string(), "--tun=mesh9",
       "--quic-listen=", "--magic-dns-addr=", "--magic-dns-doh-addr="},
      {.env = {{"HOME", dir.path().string()}}, .timeout = 60s});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("FATAL: remote ssh was enabled (--remote-ssh-enabled) but listener failed "
                       "to start on 127.0.0.1:22022: listen on loopback 127.0.0.1:22022: "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("\"msg\":\"remote_ssh_start_failed\""), std::string::npos) << r.out;
  // Over plain http the SSH CA is never fetched.
  EXPECT_NE(r.out.find("coordinator URL is not https"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tavelo
