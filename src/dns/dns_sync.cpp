/*
 * Runs a timed loop that fetches changes since the state's version, applies them and reports a
 * changed domain set. The loop owns the back-off and passes it to each step, which sets it from
 * the outcome; the loop then asks it whether a tick should fetch.
 */
#include "dns/dns_sync.h"

#include <condition_variable>
#include <mutex>

#include "base/text.h"

namespace tavelo::dns {

bool WaitFor(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing notifies this local variable: the wait ends by timeout or by the stop token, and the
  // constant false predicate absorbs spurious wake-ups.
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

bool isDNSsyncUnsupported(const Error& e) {
  std::string text = base::ToLowerASCII(e.message());
  // Judged by the message text alone, so wording changes in the fetch errors affect the back-off.
  return text.find("404") != std::string::npos || text.find("not found") != std::string::npos;
}

void dnsSyncStep(std::stop_token stop, const FetchDNSSyncFn& fetch, magicDNSState& state,
                 const DomainChangeFn& on_change, DNSSyncBackoff& backoff,
                 base::StructuredLogger* log) {
  auto reply = fetch(stop, state.dnsSyncVersion());
  if (!reply) {
    if (isDNSsyncUnsupported(reply.error())) {
      // Warns only on entering the back-off, not on each retry. Other errors leave the back-off as
      // it was.
      if (!backoff.on()) log->Warn("dns_sync_unsupported", {{"error", reply.error()}});
      backoff.Set(true);
    } else {
      log->Error("dns_sync_error", {{"error", reply.error()}});
    }
    return;
  }
  backoff.Set(false);
  // Taken before the replacement, as the state keeps changing in place and the old set is needed
  // for comparison.
  auto before = state.dnsSyncDomains();
  state.replaceDNSSync(*reply);
  auto after = state.dnsSyncDomains();
  if (on_change && !sameStringSet(before, after)) on_change(state.dnsSyncDomains());
  size_t zones = reply->zones ? reply->zones->size() : 0;
  size_t fwds = reply->forwarders ? reply->forwarders->size() : 0;
  size_t tombs = reply->tombstones ? reply->tombstones->size() : 0;
  // An empty incremental reply is the quiet case and is not logged.
  if (reply->full || zones + fwds + tombs > 0) {
    log->Info("dns_sync_applied", {{"version", reply->version},
                                   {"full", reply->full},
                                   {"zones", static_cast<int64_t>(zones)},
                                   {"forwarders", static_cast<int64_t>(fwds)},
                                   {"tombstones", static_cast<int64_t>(tombs)}});
  }
}

void dnsSyncLoop(std::stop_token stop, const FetchDNSSyncFn& fetch, magicDNSState& state,
                 DNSSyncTiming timing, const DomainChangeFn& on_change, base::StructuredLogger* log,
                 const std::function<void()>& before_step) {
  if (!WaitFor(stop, timing.first_delay)) return;
  DNSSyncBackoff backoff;
  auto step = [&] {
    if (before_step) before_step();
    dnsSyncStep(stop, fetch, state, on_change, backoff, log);
  };
  step();
  auto next = std::chrono::steady_clock::now() + timing.period;
  for (;;) {
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        next - std::chrono::steady_clock::now());
    // The wait is clamped to zero when a step overran its period, so the next tick follows at
    // once.
    if (!WaitFor(stop, std::max(wait, std::chrono::milliseconds(0)))) return;
    // Like a ticker, a slow step drops the ticks it missed instead of bunching them.
    next = std::max(next + timing.period, std::chrono::steady_clock::now());
    if (backoff.TickRuns()) step();
  }
}

}  // namespace tavelo::dns
