/*
 * Runs AgentHealthCheck against callbacks that play the part of the device and updater state.
 * Check returns a flag with the ordered reasons, while Ready and the function from AsReadyCheck
 * turn the same findings into success or one error text. A successful probe also calls the
 * function passed as the last constructor argument, which the tests use as a counter.
 */
#include "core/agent_health_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tavelo::core {
namespace {

TEST(AgentHealthCheckTest, ReasonsAndReadinessTable) {
  struct Case {
    bool tun_open;
    bool tun_ready;
    bool applying;
    std::vector<std::string> reasons;
    const char* ready_error;  // "" when healthy
    // Last in the struct and with a default, so rows that do not concern AF_XDP can leave it out.
    enum { kNoAFXDP, kAFXDPReady, kAFXDPNotReady } afxdp = kNoAFXDP;
  };
  // Reasons keep a fixed order, AF_XDP before TUN before update, and the error joins them with
  // commas and no spaces. A TUN device that is not open gives no reason even though tun_ready is
  // false.
  const Case cases[] = {
      {false, false, false, {}, ""},  // no device yet: nothing to report
      {true, true, false, {}, ""},
      {true, false, false, {"tun_not_ready"}, "not_ready: tun_not_ready"},
      {false, false, true, {"auto_update_applying"}, "not_ready: auto_update_applying"},
      {true,
       false,
       true,
       {"tun_not_ready", "auto_update_applying"},
       "not_ready: tun_not_ready,auto_update_applying"},
      {true, true, false, {}, "", Case::kAFXDPReady},
      {true,
       true,
       false,
       {"af_xdp_not_ready"},
       "not_ready: af_xdp_not_ready",
       Case::kAFXDPNotReady},
      {true,
       false,
       true,
       {"af_xdp_not_ready", "tun_not_ready", "auto_update_applying"},
       "not_ready: af_xdp_not_ready,tun_not_ready,auto_update_applying",
       Case::kAFXDPNotReady},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ready_error) + " afxdp " + std::to_string(c.afxdp) +
                 (c.tun_open ? " open" : "") + (c.tun_ready ? " ready" : "") +
                 (c.applying ? " applying" : ""));
    // Starts at zero for every row, so the expected count is 0 after Check and at most 1 after the
    // probe.
    int healthy = 0;
    AgentHealthCheck check({.afxdp_configured = [&] { return c.afxdp != Case::kNoAFXDP; },
                            .afxdp_ready = [&] { return c.afxdp == Case::kAFXDPReady; },
                            .tun_open = [&] { return c.tun_open; },
                            .tun_ready = [&] { return c.tun_ready; },
                            .auto_update_applying = [&] { return c.applying; }},
                           [&] { ++healthy; });
    auto [ok, reasons] = check.Check();
    EXPECT_EQ(ok, c.reasons.empty());
    EXPECT_EQ(reasons, c.reasons);
    EXPECT_EQ(healthy, 0) << "a bare check is not a probe";

    // The deadline passed in has already been reached, and healthy rows must still succeed.
    auto r = check.AsReadyCheck()(std::chrono::steady_clock::now());
    EXPECT_EQ(r ? "" : r.error().message(), c.ready_error);
    EXPECT_EQ(healthy, r ? 1 : 0) << "only a healthy probe is counted";
  }
}

TEST(AgentHealthCheckTest, ProbesAreAskedAfreshEachTime) {
  bool tun_ready = false;
  int healthy = 0;
  // The probes left out here count as nothing to report.
  AgentHealthCheck check({.tun_open = [] { return true; }, .tun_ready = [&] { return tun_ready; }},
                         [&] { ++healthy; });
  EXPECT_FALSE(check.Ready({}));
  tun_ready = true;
  EXPECT_TRUE(check.Ready({}));
  EXPECT_TRUE(check.Ready({}));
  // Three probes ran, but the first one failed and is not counted.
  EXPECT_EQ(healthy, 2);
  tun_ready = false;
  EXPECT_EQ(check.Check().second, std::vector<std::string>{"tun_not_ready"});
}

TEST(AgentHealthCheckTest, WithoutProbesIsHealthy) {
  // Neither the missing probes nor the null callback may be called, so Ready has to check for
  // both.
  AgentHealthCheck check({}, nullptr);
  EXPECT_TRUE(check.Check().first);
  EXPECT_TRUE(check.Ready({}));
}

}  // namespace
}  // namespace tavelo::core
