/*
 * Exercises a router that can take no role on the host. Requests to switch something off succeed,
 * requests to take a role fail with "host router not available", and Status reports how the last
 * request of each kind ended. States are empty until the first apply and afterwards hold
 * "disabled", "error" or the text that came with the configuration, so each test starts from a new
 * router. Where a runner is handed in, its counter must stay at zero.
 */
#include "routing/inert_router.h"

#include <gtest/gtest.h>

#include <atomic>

namespace tavelo::routing {
namespace {

// Counts every program the router would start; the inert router must start none.
class CountingRunner : public base::CommandRunner {
 public:
  base::CommandResult Run(std::stop_token, std::string_view, std::optional<std::string_view>,
                          std::span<const std::string>) override {
    // The counter is the only trace of a call, because the result carries no text; tests have to
    // check it themselves.
    ++calls;
    return {"", "", {}};
  }
  std::atomic<int> calls{0};
};

// Fits only a router that was not used yet: after an apply without a role, ExitNodeState is
// "disabled" and no longer empty.
void ExpectStatusEmpty(const control::RouterStatus& s) {
  EXPECT_FALSE(s.IsExitNodeEnabled);
  EXPECT_EQ(s.ExitNodeState, "");
  EXPECT_EQ(s.ExitNodeReason, "");
  EXPECT_EQ(s.SelectedExitNodeID, "");
  EXPECT_FALSE(s.IsInternetRedirected);
  EXPECT_EQ(s.GatewayIP, "");
  EXPECT_FALSE(s.IsRouterLANExitEnabled);
  EXPECT_EQ(s.RouterLANExitGatewayIP, "");
  EXPECT_EQ(s.RouterLANExitGatewayID, "");
  EXPECT_TRUE(s.RouterLANExitGateways.empty());
  EXPECT_EQ(s.RouterLANExitPolicyVersion, 0);
  EXPECT_EQ(s.RouterLANExitPolicyHash, "");
  EXPECT_EQ(s.RouterLANExitState, "");
  EXPECT_EQ(s.RouterLANExitReason, "");
}

TEST(InertRouterTest, StatusBeforeAnythingIsEmpty) {
  inertRouter r;
  ExpectStatusEmpty(r.Status());
}

TEST(InertRouterTest, ApplyConfigReportsTheRolesItCannotTake) {
  struct Case {
    std::string name;
    bool exit_node;
    std::string gateway;
    std::string error;  // empty: success
    // Set for the gateway error alone; the exit node error does not carry kRouterToolMissing.
    bool tool_missing;
    // State and reason belong to the exit node, which is why a refused gateway still leaves
    // "disabled" and no reason.
    std::string state;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"no role", false, "", "", false, "disabled", ""},
      {"exit node", true, "", "enable exit node: host router not available", false, "error",
       "host router not available"},
      {"exit node and gateway stops at the exit node", true, "100.64.0.9",
       "enable exit node: host router not available", false, "error", "host router not available"},
      {"gateway", false, "100.64.0.9", "enable redirection: host router not available", true,
       "disabled", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto runner = std::make_shared<CountingRunner>();
    inertRouter r;
    r.SetCommandRunner(runner);
    // The exit node is tried first. With both roles asked for, its error comes back and the
    // gateway is not mentioned.
    auto res = r.ApplyConfig({}, c.exit_node, true, c.gateway, {"192.0.2.1"});
    if (c.error.empty()) {
      EXPECT_TRUE(res.has_value());
    } else {
      ASSERT_FALSE(res.has_value());
      EXPECT_EQ(res.error().message(), c.error);
      EXPECT_EQ(res.error().is(control::kRouterToolMissing), c.tool_missing);
    }
    // Read after failures too, since a refused request still updates the status.
    auto s = r.Status();
    EXPECT_FALSE(s.IsExitNodeEnabled);
    EXPECT_FALSE(s.IsInternetRedirected);
    EXPECT_EQ(s.GatewayIP, "");
    EXPECT_EQ(s.ExitNodeState, c.state);
    EXPECT_EQ(s.ExitNodeReason, c.reason);
    EXPECT_EQ(runner->calls, 0);
  }
}

TEST(InertRouterTest, ExitNodeErrorClearsWhenTheRoleIsWithdrawn) {
  inertRouter r;
  // This failure puts "error" and a reason in the status, which the next call has to replace.
  ASSERT_FALSE(r.ApplyConfig({}, true, false, "", {}).has_value());
  ASSERT_TRUE(r.ApplyConfig({}, false, false, "", {}).has_value());
  EXPECT_EQ(r.Status().ExitNodeState, "disabled");
  EXPECT_EQ(r.Status().ExitNodeReason, "");
}

TEST(InertRouterTest, LANRoutesAndLANExit) {
  auto runner = std::make_shared<CountingRunner>();
  inertRouter r;
  r.SetCommandRunner(runner);
  // One reference is held here and one by the router.
  EXPECT_EQ(runner.use_count(), 2);  // the router keeps it

  // An empty list asks for nothing and so succeeds.
  EXPECT_TRUE(r.ApplyLANRoutes({}, {}).has_value());
  control::LANRoute route;
  route.destination = "192.168.10.0/24";
  route.router_peer_ip = "100.64.0.7";
  auto lan = r.ApplyLANRoutes({}, {route});
  ASSERT_FALSE(lan.has_value());
  EXPECT_EQ(lan.error().message(), "apply lan routes: host router not available");

  EXPECT_TRUE(r.ApplyRouterLANExit({}, std::nullopt).has_value());
  EXPECT_EQ(r.Status().RouterLANExitState, "disabled");

  // Not ready means there is nothing to carry out yet, so the call succeeds and state and reason
  // are taken over with the outer spaces removed.
  control::RouterLANExitAgentConfig waiting;
  waiting.supported = true;
  waiting.state = " pending ";
  waiting.reason = " no exit online ";
  EXPECT_TRUE(r.ApplyRouterLANExit({}, waiting).has_value());
  EXPECT_EQ(r.Status().RouterLANExitState, "pending");
  EXPECT_EQ(r.Status().RouterLANExitReason, "no exit online");

  // The copy still carries the reason " no exit online ", so the check below shows that the
  // failure overwrites it.
  control::RouterLANExitAgentConfig ready = waiting;
  ready.ready = true;
  ready.state = "ready";
  ready.active_policy_version = 4;
  ready.active_exits = {{"node-b", "100.64.0.7"}};
  auto exit = r.ApplyRouterLANExit({}, ready);
  ASSERT_FALSE(exit.has_value());
  EXPECT_EQ(exit.error().message(), "router lan exit: host router not available");
  auto s = r.Status();
  EXPECT_FALSE(s.IsRouterLANExitEnabled);
  EXPECT_EQ(s.RouterLANExitState, "error");
  EXPECT_EQ(s.RouterLANExitReason, "host router not available");
  EXPECT_EQ(s.RouterLANExitGatewayIP, "");
  EXPECT_TRUE(s.RouterLANExitGateways.empty());
  // A refused assignment is not recorded: the configuration said 4, the status stays at 0.
  EXPECT_EQ(s.RouterLANExitPolicyVersion, 0);

  EXPECT_TRUE(r.Close().has_value());
  EXPECT_EQ(runner->calls, 0);
}

}  // namespace
}  // namespace tavelo::routing
