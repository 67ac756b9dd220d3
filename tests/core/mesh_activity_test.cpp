/*
 * Checks the gate that holds back a mesh swap while operations run or have run recently. It opens
 * when nothing is in flight and the last stamp is at least 60 seconds old, or was never set. The
 * tests drive it with an adjustable clock, then use the default one.
 */
#include "core/mesh_activity.h"

#include <gtest/gtest.h>

#include <optional>

namespace tavelo::core {
namespace {

TEST(MeshActivityTest, Gate) {
  using namespace std::chrono_literals;
  const auto now = std::chrono::system_clock::now();
  auto clock_at = now;
  struct Case {
    std::string name;
    std::optional<std::chrono::seconds> stamped_ago;  // none: nothing stamped yet
    int in_flight;
    bool open;
  };
  // Exactly 60 seconds is already quiet, 59 is not. A stamp in the future counts as recent and
  // keeps the gate shut.
  std::vector<Case> cases = {
      {"nothing yet", std::nullopt, 0, true},
      {"admitted 59 s ago", 59s, 0, false},
      {"admitted 60 s ago", 60s, 0, true},
      {"admitted 61 s ago", 61s, 0, true},
      {"quiet but one operation in flight", 600s, 1, false},
      {"stamp in the future", -30s, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The gate reads the clock through a reference, so moving clock_at back before stamping and
    // forward again ages the stamp without sleeping.
    MeshActivityGate gate([&] { return clock_at; });
    if (c.stamped_ago) {
      clock_at = now - *c.stamped_ago;
      gate.markMeshOpActivity();
    }
    clock_at = now;
    for (int i = 0; i < c.in_flight; ++i) gate.meshOpsInFlightInc();
    EXPECT_EQ(gate.meshSwapGateOpen(), c.open);
    for (int i = 0; i < c.in_flight; ++i) gate.meshOpsInFlightDec();
  }
  MeshActivityGate gate;
  gate.markMeshOpActivity();
  EXPECT_FALSE(gate.meshOpsQuietFor(60s));
  EXPECT_TRUE(gate.meshOpsQuietFor(0s));
  {
    // The guard counts one operation for as long as its scope lasts.
    MeshOpInFlight op(gate);
    EXPECT_FALSE(gate.meshOpsIdleNow());
    EXPECT_EQ(gate.meshOpsInFlight(), 1);
  }
  EXPECT_TRUE(gate.meshOpsIdleNow());
}

}  // namespace
}  // namespace tavelo::core
