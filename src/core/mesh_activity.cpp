/*
 * Keeps two atomics, the time of the last stamp and a count of running operations, and opens the
 * swap gate only when both show a quiet mesh.
 */
#include "core/mesh_activity.h"

namespace tavelo::core {

MeshActivityGate::MeshActivityGate(Clock clock) : clock_(std::move(clock)) {}

int64_t MeshActivityGate::UnixNanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_().time_since_epoch()).count();
}

void MeshActivityGate::markMeshOpActivity() { lastAt_.store(UnixNanos()); }
void MeshActivityGate::meshOpsInFlightInc() { inFlight_.fetch_add(1); }
void MeshActivityGate::meshOpsInFlightDec() { inFlight_.fetch_sub(1); }

bool MeshActivityGate::meshOpsQuietFor(std::chrono::nanoseconds d) const {
  int64_t last = lastAt_.load();
  if (last == 0) return true;
  int64_t elapsed = UnixNanos() - last;
  // A stamp ahead of the clock counts as recent, so the gate stays shut until the clock has passed
  // it by `d`.
  if (elapsed < 0) return false;  // the clock went back
  return elapsed >= d.count();
}

bool MeshActivityGate::meshOpsIdleNow() const { return inFlight_.load() == 0; }

bool MeshActivityGate::meshSwapGateOpen() const {
  return meshOpsQuietFor(std::chrono::seconds(60)) && meshOpsIdleNow();
}

}  // namespace tavelo::core
