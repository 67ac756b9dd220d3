// The DNS sync task: polls the coordinator for zones, forwarders and tombstones, applies them
// to the DNS state and, when the set of synced domains changes, runs the domain-change action
// (the host-resolver set-up). Backs off to every tenth tick while the coordinator lacks the
// sync. Started by the DNS server's loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/logger.h"
#include "base/result.h"
#include "control/sync_records.h"
#include "dns/magic_dns_state.h"

namespace tavelo::dns {

using FetchDNSSyncFn = std::function<Result<control::DNSSyncResponse>(std::stop_token, int64_t)>;
using DomainChangeFn = std::function<void(const std::vector<std::string>&)>;

struct DNSSyncTiming {
  std::chrono::milliseconds first_delay{5000};
  std::chrono::milliseconds period{30000};
};

bool isDNSsyncUnsupported(const Error& e);

// The compatibility back-off: once the coordinator has answered that it lacks the DNS sync,
// only every tenth tick asks again, until a sync succeeds.
class DNSSyncBackoff {
 public:
  bool on() const { return on_; }
  void Set(bool on) { on_ = on; }
  // Whether this tick runs a sync step.
  bool TickRuns() {
    if (!on_) return true;
    if (++skipped_ < 10) return false;
    skipped_ = 0;
    return true;
  }

 private:
  bool on_ = false;
  int skipped_ = 0;
};

// One sync step, turning the back-off on or off.
void dnsSyncStep(std::stop_token stop, const FetchDNSSyncFn& fetch, magicDNSState& state,
                 const DomainChangeFn& on_change, DNSSyncBackoff& backoff,
                 base::StructuredLogger* log);

// Runs until `stop`; `before_step` (may be empty) runs before each step.
void dnsSyncLoop(std::stop_token stop, const FetchDNSSyncFn& fetch, magicDNSState& state,
                 DNSSyncTiming timing, const DomainChangeFn& on_change, base::StructuredLogger* log,
                 const std::function<void()>& before_step = {});

// Waits `d` or until `stop`; false when stopped.
bool WaitFor(std::stop_token stop, std::chrono::milliseconds d);

}  // namespace tavelo::dns
