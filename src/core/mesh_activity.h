// The mesh-activity gate: whether the mesh has been quiet, fed by the QUIC server (every
// admitted connection), the peer dialler (every dial while it runs), the ACL sync (while it
// hands routes to the router) and the ingress sync (while it hands a changed list to the
// publisher), and read by the self-update before a restart. Start-up owns the one gate of
// the process and hands it to each of them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace tavelo::core {

class MeshActivityGate {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `clock` is the wall clock the stamps are taken from; tests pass their own.
  explicit MeshActivityGate(Clock clock = std::chrono::system_clock::now);
  MeshActivityGate(const MeshActivityGate&) = delete;
  MeshActivityGate& operator=(const MeshActivityGate&) = delete;

  void markMeshOpActivity();
  void meshOpsInFlightInc();
  void meshOpsInFlightDec();
  // True when no mesh operation was stamped, or the last one lies at least `d` in the past.
  bool meshOpsQuietFor(std::chrono::nanoseconds d) const;
  bool meshOpsIdleNow() const;
  // Quiet for 60 s and nothing in flight.
  bool meshSwapGateOpen() const;
  int64_t meshOpsInFlight() const { return inFlight_.load(); }

 private:
  int64_t UnixNanos() const;

  const Clock clock_;
  std::atomic<int64_t> inFlight_{0};
  std::atomic<int64_t> lastAt_{0};  // Unix nanoseconds; 0: none yet
};

// Raises the gate's in-flight count for its lifetime.
class MeshOpInFlight {
 public:
  explicit MeshOpInFlight(MeshActivityGate& gate) : gate_(gate) { gate_.meshOpsInFlightInc(); }
  ~MeshOpInFlight() { gate_.meshOpsInFlightDec(); }
  MeshOpInFlight(const MeshOpInFlight&) = delete;
  MeshOpInFlight& operator=(const MeshOpInFlight&) = delete;

 private:
  MeshActivityGate& gate_;
};

}  // namespace tavelo::core
