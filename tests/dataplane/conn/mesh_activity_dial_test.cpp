// The peer dialler's share of the mesh-activity gate: a dial holds the gate closed while it
// runs and releases it when it fails.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>

#include "base/unique_fd.h"
#include "core/mesh_activity.h"
#include "dataplane/conn/quic_server.h"
#include "metrics/shared_metrics.h"
#include "testutil/log_capture.h"
#include "testutil/test_pki.h"
#include "testutil/testutil.h"

namespace tavelo::dataplane {
namespace {

using namespace std::chrono_literals;

TEST(MeshActivityDialTest, ADialHoldsTheGateUntilItFails) {
  tavelo::testing::TestPki pki;
  auto ca = pki.MakeCA("mesh");
  auto leaf = pki.MakeLeaf("node_b", ca, tavelo::testing::MeshNode("/CN=node-b"));
  QuicNodeSettings settings;
  settings.tls_files = {ca.cert, leaf.cert, leaf.key};

  // A bound UDP socket that never answers: the handshake waits until it is stopped.
  base::UniqueFd silent(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // The port is left at 0 so that the kernel picks a free one at bind; getsockname then tells
  // which. Since the socket is bound, the dial gets silence rather than a refusal.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::getsockname(silent.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string target = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  QuicLoop loop;
  tavelo::testing::LogCapture log;
  metrics::Metrics metrics("agent", metrics::NewMetricsRegistry("agent"));
  quicHub hub(&metrics, &log, defaultQuicConnAlive);
  core::MeshActivityGate gate;
  base::TaskGroup tasks;
  std::stop_source ctx;
  QuicNodeHandles handles{hub, gate, &log, &metrics};

  ASSERT_TRUE(gate.meshSwapGateOpen());
  // The dial blocks until its handshake ends, so it runs on another thread while this one watches
  // the gate. It borrows the locals by reference; the future is declared after them and its
  // destructor waits for the dial, so they outlive it.
  auto dial = std::async(std::launch::async, [&] {
    return startQuicClient(ctx.get_token(), loop, settings, target, handles, true, "node-a", tasks,
                           nullptr);
  });
  ASSERT_TRUE(tavelo::testing::WaitFor([&] { return gate.meshOpsInFlight() == 1; }));
  EXPECT_FALSE(gate.meshSwapGateOpen()) << "a dial in progress keeps the gate closed";

  ctx.request_stop();
  // Bounded, so a dial that ignores the stop request shows up as a failed check here.
  ASSERT_EQ(dial.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(dial.get().has_value());
  // The count has to return to 0 on the failure path as well. An entry left behind would keep the
  // gate closed although no dial is running.
  EXPECT_EQ(gate.meshOpsInFlight(), 0);
  EXPECT_TRUE(gate.meshSwapGateOpen()) << "a failed dial leaves the gate as it found it";
}

}  // namespace
}  // namespace tavelo::dataplane
