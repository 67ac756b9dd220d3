// Mesh service publishing between two built agents: node A is assigned an ingress service
// without a public host and publishes it on its mesh addresses; node B reaches it there
// through the mesh, subject to the coordinator's ACL.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "testutil/mesh_agents.h"
#include "testutil/testutil.h"

namespace tavelo {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundProcess;
using testing::InNs;
using testing::WaitFor;

// Checks that a service bound to one node's loopback can be reached by another node on the first
// node's mesh addresses, and that an ACL rule can close it. The fixture starts a small web server
// in A's namespace and gives the coordinator double one service entry for its port. Each test then
// starts the mesh, waits until A has logged two publications and sends requests from B's
// namespace. Service entry and ACL are both set before the agents start.
constexpr int kPort = 8090;

class MeshPublishE2ETest : public testing::MeshAgentsFixture {
 protected:
  void SetUp() override {
    MeshAgentsFixture::SetUp();
    // The service listens on A's loopback only: the mesh reaches it through the publisher.
    std::filesystem::create_directories(tmp_.path() / "www");
    testing::WriteFile(tmp_.path() / "www" / "index.html", "published-through-the-mesh\n");
    web_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"ip", "netns", "exec", a_.netns, "python3", "-m", "http.server",
                                 std::to_string(kPort), "--bind", "127.0.0.1", "--directory",
                                 (tmp_.path() / "www").string()},
        tmp_.path() / "web.log");
    // A started process is not yet a listening one; waiting for the socket keeps a slow Python
    // start from looking like a publishing failure.
    ASSERT_TRUE(WaitFor([&] {
      return InNs(a_.netns, {"ss", "-ltn", "sport = :" + std::to_string(kPort)})
                 .out.find("127.0.0.1") != std::string::npos;
    }));
    coord_.ServeIngressServices(nlohmann::json::array({{{"id", "web-1"},
                                                        {"name", "Web"},
                                                        {"public_host", ""},
                                                        {"path", ""},
                                                        {"target_ip", ""},
                                                        {"target_port", kPort},
                                                        {"target_peer_id", ""},
                                                        {"local_forward", ""},
                                                        {"type", ""},
                                                        {"protocol", "http"},
                                                        {"pass_host_header", false},
                                                        {"rewrite_redirects", false},
                                                        {"allowed_user_ids", {}},
                                                        {"allowed_team_ids", {}},
                                                        {"updated_at", "2026-12-01T00:00:00Z"}}})
                                    .dump());
  }

  void StartPublishing() {
    ASSERT_NO_FATAL_FAILURE(StartMesh());
    // One service on an IPv4 and an IPv6 mesh address gives two events. The count must be exactly
    // two when polled, so a third event would let the wait run out.
    ASSERT_TRUE(WaitFor(
        [&] {
          auto out = agent_a_->Output();
          size_t n = 0;
          // Each search resumes one character past the last match, so every event in the log is
          // counted once. The quotes in the pattern keep longer names containing this text from
          // matching.
          for (auto at = out.find("\"mesh_service_published\""); at != std::string::npos;
               at = out.find("\"mesh_service_published\"", at + 1))
            ++n;
          return n == 2;
        },
        20s))
        << agent_a_->Output();
  }

  std::string Url(const std::string& ip) const {
    return ip.find(':') != std::string::npos
               ? "http://[" + ip + "]:" + std::to_string(kPort) + "/index.html"
               : "http://" + ip + ":" + std::to_string(kPort) + "/index.html";
  }

  // Belongs to the derived class, so it is destroyed before the base fixture's members, among them
  // the directory the server reads and logs to.
  std::unique_ptr<BackgroundProcess> web_;
};

TEST_F(MeshPublishE2ETest, OtherNodesReachThePublishedServiceOnBothMeshAddresses) {
  ASSERT_NO_FATAL_FAILURE(StartPublishing());
  for (const auto& ip : {a_.mesh_ip, a_.mesh_ipv6}) {
    SCOPED_TRACE(ip);
    // curl's 10 s limit is shorter than the 20 s given to the whole command, so a stalled transfer
    // ends with curl's own message in r.err.
    auto r = InNs(b_.netns, {"curl", "-sS", "--max-time", "10", Url(ip)}, 20s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "published-through-the-mesh\n");
  }
  // nc: a raw request, half-closed with -N, still gets the whole reply.
  auto nc = InNs(b_.netns,
                 {"bash", "-c",
                  "printf 'GET /index.html HTTP/1.0\\r\\n\\r\\n' | nc -N -w 10 " + a_.mesh_ip +
                      " " + std::to_string(kPort)},
                 20s);
  // A search instead of a comparison, because nc prints the status line and headers along with the
  // body.
  EXPECT_NE(nc.out.find("published-through-the-mesh"), std::string::npos) << nc.out << nc.err;
  // Not reachable on A's underlay address: only the mesh addresses are published.
  auto under = InNs(b_.netns, {"curl", "-sS", "--max-time", "3", Url("10.77.0.1")}, 10s);
  EXPECT_NE(under.exit_code, 0);
}

TEST_F(MeshPublishE2ETest, AnACLDenyOnThePublishedPortBlocksTheOtherNode) {
  // The deny covers only TCP to port 8090 on A's IPv4 mesh address, and it stands ahead of an
  // allow that matches the same traffic. A's IPv6 address is not named, so the request below uses
  // IPv4.
  SetACL(nlohmann::json{{"updated_at", "2026-12-02T00:00:00Z"},
                        {"open_mesh", true},
                        {"rules", nlohmann::json::array({{{"id", "deny-web"},
                                                          {"name", "no web"},
                                                          {"enabled", true},
                                                          {"source", "any"},
                                                          {"destination", a_.mesh_ip},
                                                          {"protocol", "tcp"},
                                                          {"ports", std::to_string(kPort)},
                                                          {"action", "deny"}},
                                                         {{"id", "allow-rest"},
                                                          {"name", "rest"},
                                                          {"enabled", true},
                                                          {"source", "any"},
                                                          {"destination", "any"},
                                                          {"protocol", "any"},
                                                          {"ports", ""},
                                                          {"action", "allow"}}})}});
  // Even with the deny in place A has to log both publications, so the failed request below cannot
  // be put down to a service that was not published yet.
  ASSERT_NO_FATAL_FAILURE(StartPublishing());
  auto r = InNs(b_.netns, {"curl", "-sS", "--max-time", "5", Url(a_.mesh_ip)}, 15s);
  EXPECT_NE(r.exit_code, 0) << "a denied published port answered: " << r.out;
  // Ping is ICMP, which the TCP rule does not match. Its success shows that the mesh between the
  // nodes works, so the failed curl does not merely reflect a broken link.
  EXPECT_TRUE(Pings(b_, a_.mesh_ip, 2)) << "the rest of the mesh still passes";
}

}  // namespace
}  // namespace tavelo
