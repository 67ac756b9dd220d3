// The mesh-activity gate: two process-wide values that say whether the mesh has been quiet,
// fed by the QUIC server (every admitted connection), the peer dialler (every dial while it
// runs), the ingress sync and the ACL sync, and read by the self-update before a restart.
#pragma once

#include <chrono>

namespace tavelo::update {

void markMeshOpActivity();
void meshOpsInFlightInc();
void meshOpsInFlightDec();
// True when no mesh operation was stamped, or the last one lies at least `d` in the past.
bool meshOpsQuietFor(std::chrono::nanoseconds d);
bool meshOpsIdleNow();
// Quiet for 60 s and nothing in flight.
bool meshSwapGateOpen();

// Raises the in-flight count for its lifetime.
class MeshOpInFlight {
 public:
  MeshOpInFlight() { meshOpsInFlightInc(); }
  ~MeshOpInFlight() { meshOpsInFlightDec(); }
  MeshOpInFlight(const MeshOpInFlight&) = delete;
  MeshOpInFlight& operator=(const MeshOpInFlight&) = delete;
};

// For tests: the stored values.
void SetMeshOpsLastAtForTest(int64_t unix_nanos);
int64_t MeshOpsInFlightForTest();

}  // namespace tavelo::update
