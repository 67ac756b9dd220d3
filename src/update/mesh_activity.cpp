/*
 * Keeps the time of the last mesh operation and a count of running ones in two separate atomics,
 * so any thread can update them without a lock. The gate reads both and opens when the count is
 * zero and the stamp is old enough or was never set.
 */
#include "update/mesh_activity.h"

#include <atomic>
#include <cstdint>

namespace tavelo::update {

namespace {

std::atomic<int64_t> meshOpsInFlight{0};
std::atomic<int64_t> meshOpsLastAt{0};  // Unix nanoseconds; 0: none yet

int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void markMeshOpActivity() { meshOpsLastAt.store(UnixNanos()); }
void meshOpsInFlightInc() { meshOpsInFlight.fetch_add(1); }
void meshOpsInFlightDec() { meshOpsInFlight.fetch_sub(1); }

bool meshOpsQuietFor(std::chrono::nanoseconds d) {
  int64_t last = meshOpsLastAt.load();
  if (last == 0) return true;
  int64_t elapsed = UnixNanos() - last;
  if (elapsed < 0) return false;  // the clock went back
  return elapsed >= d.count();
}

bool meshOpsIdleNow() { return meshOpsInFlight.load() == 0; }

// The stamp alone is not enough: an operation stamped 70 s ago and still running passes the 60 s
// test, but its count keeps the gate shut.
bool meshSwapGateOpen() { return meshOpsQuietFor(std::chrono::seconds(60)) && meshOpsIdleNow(); }

void SetMeshOpsLastAtForTest(int64_t unix_nanos) { meshOpsLastAt.store(unix_nanos); }
int64_t MeshOpsInFlightForTest() { return meshOpsInFlight.load(); }

}  // namespace tavelo::update
