/*
 * Checks that the swap gate stays shut after a recent or future activity stamp or while an
 * operation is in flight, with each row setting the shared stamp and undoing its own increments.
 */
#include "update/mesh_activity.h"

#include <gtest/gtest.h>

namespace tavelo::update {
namespace {

int64_t UnixNanosAgo(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             (std::chrono::system_clock::now() - d).time_since_epoch())
      .count();
}

TEST(MeshActivityTest, Gate) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    int64_t last_at;  // 0: none
    int in_flight;
    bool open;
  };
  // The 59 s and 61 s rows bracket the limit; stamps are taken while the table is built, so a slow
  // start ages them all.
  std::vector<Case> cases = {
      {"nothing yet", 0, 0, true},
      {"admitted 59 s ago", UnixNanosAgo(59s), 0, false},
      {"admitted 61 s ago", UnixNanosAgo(61s), 0, true},
      {"quiet but one operation in flight", UnixNanosAgo(600s), 1, false},
      {"stamp in the future", UnixNanosAgo(-30s), 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetMeshOpsLastAtForTest(c.last_at);
    for (int i = 0; i < c.in_flight; ++i) meshOpsInFlightInc();
    EXPECT_EQ(meshSwapGateOpen(), c.open);
    for (int i = 0; i < c.in_flight; ++i) meshOpsInFlightDec();
  }
  markMeshOpActivity();
  EXPECT_FALSE(meshOpsQuietFor(60s));
  EXPECT_TRUE(meshOpsQuietFor(0s));
  {
    MeshOpInFlight op;
    EXPECT_FALSE(meshOpsIdleNow());
  }
  EXPECT_TRUE(meshOpsIdleNow());
}

}  // namespace
}  // namespace tavelo::update
