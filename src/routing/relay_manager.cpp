/*
 * Runs a loop that wakes on a tick or a signal, drops relay connections that died or went silent,
 * and dials candidates until enough are live. A pass leads from the candidates through dialling,
 * the certificate check and the announcement to a record in relays_ and then to the router; a
 * failed step sets a back-off for the address instead. relays_ therefore mixes records that own a
 * connection with records that just remember failures. Dials run one after another on the task
 * that calls Run, so pruning waits while one is in progress.
 */
#include "routing/relay_manager.h"

#include <algorithm>
#include <set>
#include <thread>

#include "base/json/json_writer.h"
#include "base/stop_wait.h"
#include "base/text.h"
#include "control/coordinator_client.h"
#include "dataplane/conn/quic_server.h"
#include "routing/peer_router.h"

// Locking: mu_ guards relays_. While holding it, pruneDead and closeAll call the hub, the
// peer router and the connections, so the order is relay manager, then router or hub. Dials
// and the IDENTIFY stream run without it.

namespace tavelo::routing {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::system_clock;

class systemRelayClock final : public RelayClock {
 public:
  system_clock::time_point Now() const override { return system_clock::now(); }
  std::chrono::steady_clock::time_point SteadyNow() const override {
    return std::chrono::steady_clock::now();
  }
};

// Measured on the steady clock, so a change of wall time during a dial can't distort a logged
// duration.
int64_t MsSince(std::chrono::steady_clock::time_point start) {
  return duration_cast<milliseconds>(std::chrono::steady_clock::now() - start).count();
}

int64_t UnixSeconds(system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Why the connection ended, for the log: empty for a null connection or one still open, otherwise
// the message, or the reason where the message is empty.
std::string CtxErr(const QuicConnPtr& conn) {
  if (!conn) return "";
  auto closed = conn->Closed();
  if (!closed) return "";
  return closed->message.empty() ? closed->reason : closed->message;
}

}  // namespace

const RelayClock& SystemRelayClock() {
  // Built on first use and kept until the program exits, so a manager can hold a plain reference
  // to it.
  static const systemRelayClock clock;
  return clock;
}

// Example: "r1:443, r2:443,,r1:443" gives r1:443 and r2:443. The ids stay empty, as the setting
// carries addresses alone.
std::vector<RelayCandidate> relayCandidatesFromSetting(const std::string& relays) {
  std::vector<RelayCandidate> out;
  std::set<std::string> seen;
  for (const auto& part : base::Split(relays, ',')) {
    std::string addr(base::TrimSpace(part));
    if (addr.empty() || !seen.insert(addr).second) continue;
    out.push_back({"", addr});
  }
  return out;
}

dataplane::QuicConfig relayQuicConfig(int mtu) {
  dataplane::QuicConfig q;
  q.enable_datagrams = true;
  q.handshake_idle_timeout = relayClientHandshakeTimeout;
  // Four keep-alive periods of 3 s fit into the 12 s idle limit, so losing one or two packets
  // doesn't end a working connection, while a vanished relay still times out before the 24 s limit
  // in pruneDead.
  q.max_idle_timeout = relayClientMaxIdleTimeout;
  q.keep_alive_period = relayClientKeepAlive;
  q.initial_packet_size = static_cast<size_t>(dataplane::QUICInitialPacketSize(mtu));
  return q;
}

RelayDialer meshRelayDialer(dataplane::QuicLoop& loop, dataplane::MeshTLSFiles files, int mtu) {
  // The loop is captured by reference, the file settings and the MTU by value, so of the arguments
  // just the loop has to outlive the dialer.
  return [&loop, files = std::move(files), mtu](std::stop_token stop,
                                                const std::string& addr) -> Result<QuicConnPtr> {
    // Built again for each dial, so attempts share no endpoint. The local stays in scope until
    // Dial has returned, which matters because the endpoint is given its address.
    auto tls = dataplane::clientTLSConfig(files);
    if (!tls) return std::unexpected(tls.error());
    auto endpoint = dataplane::NewEndpoint(loop, &*tls, relayQuicConfig(mtu));
    if (!endpoint) return std::unexpected(endpoint.error());
    return (*endpoint)->Dial(stop, addr);
  };
}

// Members are initialised in the order the class declares them, so opts_ must stay ahead of
// clock_, and opts_ and ownSig_ ahead of rebalanceSig_. A clock or signal passed in is held by
// reference and must outlive the manager.
relayManager::relayManager(RelayManagerOptions options)
    : opts_(std::move(options)),
      clock_(opts_.clock ? *opts_.clock : SystemRelayClock()),
      rebalanceSig_(opts_.rebalance ? *opts_.rebalance : ownSig_) {
  // A starting capacity, not a limit: failure records sit in the same vector, so it can grow past
  // three.
  relays_.reserve(kMaxRelays);
}

relayManager::~relayManager() { connTasks_.Stop(); }

void relayManager::Run(std::stop_token ctx) {
  if (!opts_.hub || (opts_.coordinatorURL.empty() && opts_.relays.empty())) return;
  evaluateRelays(ctx, clock_.Now());
  // Read after the first evaluation, so the time its dials took doesn't count towards the first 30
  // s; later intervals count from the start of a pass.
  auto lastEval = clock_.Now();
  for (;;) {
    // A rebalance request or the tick; either way the same pass follows.
    rebalanceSig_.WaitFor(ctx, relayManagerTickInterval);
    // Tested right after the wait, so a stop begins no further pass. closeAll runs on the task
    // that also dials, so no dial of this loop can add a connection behind it.
    if (ctx.stop_requested()) {
      closeAll();
      return;
    }
    const auto now = clock_.Now();
    pruneDead(now);
    // With a live relay the candidates are tried again only once more than 30 s have passed; a
    // pass 10 s after the last evaluation just prunes. With none live, each pass evaluates, and
    // the back-off alone spaces the dials to a failing address.
    if (connectedCount() > 0 && now - lastEval <= relayReevaluateInterval) continue;
    evaluateRelays(ctx, now);
    lastEval = now;
  }
}

// A failed fetch is logged and the setting's relays are still returned, so they get dialled while
// the coordinator is unreachable.
std::vector<RelayCandidate> relayManager::candidates(std::stop_token ctx) {
  std::vector<RelayCandidate> list = relayCandidatesFromSetting(opts_.relays);
  if (!opts_.coordinatorURL.empty() && opts_.fetchRelays) {
    auto infos = opts_.fetchRelays(ctx);
    if (!infos && ctx.stop_requested()) return list;  // cut short by shutdown, not a failure
    if (!infos) {
      if (opts_.logger) opts_.logger->Error("relay_fetch_error", {{"error", infos.error()}});
    } else {
      for (const auto& r : *infos) {
        if (!r.public_addr.empty()) list.push_back({r.id, r.public_addr});
      }
    }
  }
  // An address listed twice is dialled as first listed, so the setting's entry (no expected
  // id) wins over the coordinator's.
  std::set<std::string> seen;
  // Example: the setting "r1:443" with coordinator entries (A, r1:443) and (B, r2:443) leaves ("",
  // r1:443) and (B, r2:443). The lambda holds the set by reference, so the result doesn't suffer
  // if the algorithm copies the predicate.
  std::erase_if(list, [&](const RelayCandidate& c) { return !seen.insert(c.addr).second; });
  return list;
}

// Fills free places in list order and never replaces a live relay with an earlier candidate.
void relayManager::evaluateRelays(std::stop_token ctx, system_clock::time_point now) {
  auto list = candidates(ctx);
  if (ctx.stop_requested()) return;
  // The fetch may have taken a while; relays that died meanwhile must go before the places are
  // counted.
  pruneDead(now);
  for (const auto& c : list) {
    if (ctx.stop_requested()) return;
    // Counted again for each candidate, since the previous connectRelay may have taken the last
    // place.
    if (connectedCount() >= kMaxRelays) return;
    if (isAlreadyConnected(c.addr)) continue;
    if (isInBackoff(c.addr, now)) {
      const int64_t sec = UnixSeconds(now);
      // Thins out the log. While no relay is live, passes come about 2 s apart, so a window of two
      // seconds in every 30 lets roughly one line per address through: second 60 or 61 logs, 62 to
      // 89 don't.
      if (opts_.logger && (sec % 30 == 0 || sec % 30 == 1)) {
        opts_.logger->Info("relay_dial_skipped_backoff",
                           {{"relay_addr", c.addr},
                            {"backoff_until_unix", UnixSeconds(backoffUntilFor(c.addr))},
                            {"now_unix", sec}});
      }
      continue;
    }
    connectRelay(ctx, c.id, c.addr);
  }
}

// The order matters: the certificate is checked before the hub gets the connection, and IDENTIFY
// is written before the relay is recorded and handed to the router. mu_ isn't held across the
// dial, so a slow relay doesn't block connectedCount on another thread.
void relayManager::connectRelay(std::stop_token ctx, const std::string& expected_id,
                                const std::string& addr) {
  auto* log = opts_.logger;
  if (!opts_.dial) {
    recordFailure(addr, Error("no relay dialer"));
    return;
  }
  if (log) log->Info("relay_dial_start", {{"relay_addr", addr}, {"expected_id", expected_id}});
  auto dialled = opts_.dial(ctx, addr);
  if (!dialled) {
    recordFailure(addr, dialled.error());
    return;
  }
  QuicConnPtr conn = std::move(*dialled);
  if (log) log->Info("relay_dial_complete", {{"relay_addr", addr}, {"expected_id", expected_id}});

  if (!expected_id.empty()) {
    // On a mismatch a plain close is enough, because the hub doesn't have the connection yet. It
    // counts as a failure, so the address is backed off just like one that didn't answer.
    if (auto ok = dataplane::verifyPeerCertificateIdentity(conn.get(), expected_id); !ok) {
      conn->CloseWithError(0, "relay identity mismatch");
      recordFailure(addr, ok.error());
      if (log) {
        log->Error("relay_identity_mismatch",
                   {{"relay_addr", addr}, {"expected_id", expected_id}, {"error", ok.error()}});
      }
      return;
    }
  }

  dataplane::quicHub& hub = *opts_.hub;
  // Must come before identifyRelay, which asks the hub for the connection's id. From here on a
  // failure also has to take the connection out of the hub again, hence CloseAndRemove below.
  hub.Add(conn, false, true);
  if (log) log->Info("relay_connected", {{"relay_addr", addr}, {"quic_id", hub.ConnID(conn)}});
  // Follows the connection, not the identification, so it also happens when IDENTIFY fails below.
  if (opts_.client) opts_.client->ResetCircuitBreaker();

  if (auto ok = identifyRelay(ctx, conn); !ok) {
    if (log) log->Error("relay_identify_failed", {{"error", ok.error()}, {"relay", addr}});
    hub.CloseAndRemove(conn, "relay_identify_failed");
    recordFailure(addr, ok.error());
    return;
  }

  relayState rec;
  rec.id = expected_id;
  rec.addr = addr;
  rec.conn = conn;
  rec.connectedAt = clock_.Now();
  // Zero stands for "no datagram yet"; pruneDead then judges by the last packet alone.
  rec.lastRecvAtNs = std::make_shared<std::atomic<int64_t>>(0);
  if (opts_.connTask) {
    // The task gets its own copies of the connection and the cell because rec is moved away below.
    // It may already be running before the record is listed.
    connTasks_.Spawn(ctx, [task = opts_.connTask, conn, cell = rec.lastRecvAtNs](
                              std::stop_token stop) { task(stop, conn, cell); });
  }
  {
    // Scoped so that mu_ is free before the router is called. An older failure record for the
    // address stays beside the new one, so lookups by address can meet two.
    std::lock_guard lock(mu_);
    relays_.push_back(std::move(rec));
  }
  if (opts_.router) {
    // The router is given the relay last; a relay that failed the certificate check or IDENTIFY
    // has returned earlier and never gets here.
    opts_.router->SetRelayConn(conn);
    opts_.router->SyncRoutes(hub);
  }
}

// On an error the connection is left open for connectRelay to close and remove. Once opened, the
// stream is closed on both the failing and the successful path.
Result<void> relayManager::identifyRelay(std::stop_token ctx, const QuicConnPtr& conn) {
  auto* log = opts_.logger;
  const std::string quic_id = opts_.hub->ConnID(conn);
  const std::string remote = conn->RemoteAddress();
  if (log) {
    log->Info("relay_identify_start",
              {{"quic_conn_id", quic_id}, {"agent_id", opts_.localID}, {"relay_addr", remote}});
  }
  if (base::TrimSpace(opts_.localID).empty()) return fail("local node identity is empty");

  // The open has a deadline of its own, not tied to the manager's context.
  const auto start = std::chrono::steady_clock::now();
  // Used for the log alone; the timer below enforces the limit. An open that fails after 1.2 s
  // logs about 3800 ms left, one that timed out logs zero or a negative number.
  const auto deadline = start + relayIdentifyOpenTimeout;
  std::stop_source open_stop;
  // Requests the stop only if the sleep ran its full length; when the timer itself is stopped
  // first, the open is left alone.
  std::jthread timer([&open_stop](std::stop_token own) {
    if (base::SleepFor(own, relayIdentifyOpenTimeout)) open_stop.request_stop();
  });
  auto stream = conn->OpenStreamSync(open_stop.get_token());
  // Assigning an empty thread stops and joins the timer, so a quick open doesn't wait out the 5 s
  // and no timer thread is left using open_stop.
  timer = {};
  if (!stream) {
    if (log) {
      log->Error(
          "relay_identify_open_stream_failed",
          {{"error", stream.error()},
           {"duration_ms", MsSince(start)},
           {"quic_conn_id", quic_id},
           {"relay_addr", remote},
           {"context_deadline_at_open_ms",
            duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()).count()}});
    }
    return fail(stream.error(), "open identify stream");
  }
  const int64_t stream_id = (*stream)->Id();
  if (log) {
    log->Info("relay_identify_stream_opened", {{"quic_conn_id", quic_id},
                                               {"stream_id", stream_id},
                                               {"duration_ms", MsSince(start)},
                                               {"relay_addr", remote}});
  }

  const auto encode_start = std::chrono::steady_clock::now();
  base::JsonWriter w;
  // Sent as one line of JSON, for example {"agent_id":"n1","type":"IDENTIFY"}, ended by the
  // newline added below.
  w.BeginObject().Key("agent_id").String(opts_.localID).Key("type").String("IDENTIFY").EndObject();
  // Takes the error of either step, building the text or writing it, so one branch handles both.
  Result<void> written;
  auto text = w.Finish();
  if (!text) {
    written = std::unexpected(text.error());
  } else {
    *text += '\n';
    written = (*stream)->Write(
        std::span(reinterpret_cast<const uint8_t*>(text->data()), text->size()), ctx);
  }
  if (!written) {
    if (log) {
      log->Error("relay_identify_encode_failed", {{"error", written.error()},
                                                  {"quic_conn_id", quic_id},
                                                  {"stream_id", stream_id},
                                                  {"relay_addr", remote}});
    }
    (*stream)->Close();
    return fail(written.error(), "encode identify");
  }
  if (log) {
    log->Info("relay_identify_encoded", {{"quic_conn_id", quic_id},
                                         {"stream_id", stream_id},
                                         {"encode_duration_ms", MsSince(encode_start)},
                                         {"relay_addr", remote}});
  }
  // No reply is expected; the pause lets the relay take the announcement before datagrams.
  base::SleepFor(ctx, relayIdentifyLinger);
  // A stop request cuts the pause short and the identification still counts as done; the
  // connection is then recorded, and Run closes it at its next check.
  if (log) {
    log->Info("relay_identify_complete", {{"quic_conn_id", quic_id},
                                          {"agent_id", opts_.localID},
                                          {"relay_addr", remote},
                                          {"total_duration_ms", MsSince(start)}});
  }
  (*stream)->Close();
  return {};
}

// Back-off for one address in seconds: 1, 2, 4, 8, 16, then 30 for each further failure. Failed
// dials, certificate mismatches and failed announcements all count alike.
void relayManager::recordFailure(const std::string& addr, const Error& err) {
  if (opts_.logger) opts_.logger->Error("relay_dial_error", {{"error", err}, {"relay_addr", addr}});
  const auto now = clock_.Now();
  std::lock_guard lock(mu_);
  for (auto& r : relays_) {
    if (r.addr != addr) continue;
    // Taken before the increment: with one failure on record the wait is 1 << 1 = 2 s. The limit
    // of 5 keeps the shift small; 1 << 5 = 32 is then cut to 30.
    const int n = std::min(r.failures, 5);
    ++r.failures;
    r.backoffUntil =
        now + std::min<std::chrono::seconds>(std::chrono::seconds(1 << n), relayMaxBackoff);
    return;
  }
  // Has no connection, so pruneDead keeps it and the back-off outlives later passes; closeAll is
  // what drops it.
  relayState rec;
  rec.addr = addr;
  rec.failures = 1;
  rec.backoffUntil = now + std::chrono::seconds(1);
  relays_.push_back(std::move(rec));
}

// Call with mu_ held. The alive callback runs under that lock too, so it must not call back into a
// method that takes mu_. Failure records have no connection and don't count.
int relayManager::connectedCountLocked() const {
  return static_cast<int>(std::count_if(relays_.begin(), relays_.end(), [&](const relayState& r) {
    return r.conn && opts_.alive(r.conn.get());
  }));
}

int relayManager::connectedCount() const {
  std::lock_guard lock(mu_);
  return connectedCountLocked();
}

// A record whose connection has died doesn't count, so its address may be dialled again.
bool relayManager::isAlreadyConnected(const std::string& addr) const {
  std::lock_guard lock(mu_);
  return std::any_of(relays_.begin(), relays_.end(), [&](const relayState& r) {
    return r.addr == addr && r.conn && opts_.alive(r.conn.get());
  });
}

// The wait is over at the exact moment of backoffUntil, as the comparison is strict.
bool relayManager::isInBackoff(const std::string& addr, system_clock::time_point now) const {
  std::lock_guard lock(mu_);
  return std::any_of(relays_.begin(), relays_.end(),
                     [&](const relayState& r) { return r.addr == addr && r.backoffUntil > now; });
}

system_clock::time_point relayManager::backoffUntilFor(const std::string& addr) const {
  std::lock_guard lock(mu_);
  for (const auto& r : relays_) {
    if (r.addr == addr) return r.backoffUntil;
  }
  return {};
}

// Needs two clocks: the datagram cell holds wall time, while a connection's last packet is in
// steady time. Each age is worked out on its own clock before the two are compared.
void relayManager::pruneDead(system_clock::time_point now) {
  const auto steady_now = clock_.SteadyNow();
  struct removedRelay {
    std::string addr;
    int failures;
    std::string ctx_err;
  };
  std::vector<removedRelay> removed;
  std::vector<base::LogFields> health;
  int alive_count = 0, dead_count = 0, total = 0;
  {
    std::lock_guard lock(mu_);
    total = static_cast<int>(relays_.size());
    for (auto it = relays_.begin(); it != relays_.end();) {
      relayState& r = *it;
      const bool alive = r.conn && opts_.alive(r.conn.get());
      std::string ctx_err = alive ? "" : CtxErr(r.conn);
      const int64_t last_ns = r.lastRecvAtNs ? r.lastRecvAtNs->load() : 0;
      // Silence is the time since the connection last heard anything at all: a datagram, or
      // any packet (keep-alive acknowledgements included). A connection that never received
      // anything is not removed for silence.
      std::optional<nanoseconds> silence;
      if (last_ns > 0) silence = now - system_clock::time_point(nanoseconds(last_ns));
      if (r.conn) {
        const auto pkt = r.conn->LastPacketReceived();
        if (pkt.time_since_epoch().count() > 0) {
          const nanoseconds since_pkt = steady_now - pkt;
          // The more recent sign of life wins: a datagram 40 s ago and a packet 2 s ago make 2 s
          // of silence, so a relay without traffic but with keep-alives stays.
          if (!silence || since_pkt < *silence) silence = since_pkt;
        }
      }
      // A wall clock set back, or a packet that arrived after the time was read, would give a
      // negative age, so it's raised to 0. No reading also gives 0, which can't exceed the
      // threshold.
      const int64_t stale_ms =
          silence ? std::max<int64_t>(0, duration_cast<milliseconds>(*silence).count()) : 0;
      base::LogFields entry = {
          {"addr", r.addr},
          {"id", r.conn ? opts_.hub->ConnID(r.conn) : std::string()},
          {"alive", alive},
          {"ctx_err", ctx_err},
          {"last_recv", last_ns > 0 ? base::LogValue(system_clock::time_point(nanoseconds(last_ns)))
                                    : base::LogValue("")},
          {"stale_ms", stale_ms},
          {"started", r.connectedAt},
          {"failures", r.failures}};
      // Added before the removal below, so the health line still lists the relays this pass drops.
      health.push_back(std::move(entry));
      alive ? ++alive_count : ++dead_count;
      // Records without a connection are kept on purpose, since they carry the back-off.
      if (r.conn &&
          (!alive || stale_ms > duration_cast<milliseconds>(staleRelayThreshold).count())) {
        r.conn->CloseWithError(0, "relay_dead");
        opts_.hub->Remove(r.conn);
        if (opts_.router) opts_.router->ClearRelayConn(r.conn);
        // The error is read again after the close, because a relay dropped for silence was still
        // alive and had none before.
        removed.push_back({r.addr, r.failures, CtxErr(r.conn)});
        it = relays_.erase(it);
        continue;
      }
      ++it;
    }
  }
  auto* log = opts_.logger;
  if (!log) return;
  // The stored time starts at zero, so the first pass with a logger writes the line; after that it
  // appears when more than 30 s have passed or something was removed.
  if (now - lastPruneHealthLog_ > relayReevaluateInterval || !removed.empty()) {
    lastPruneHealthLog_ = now;
    // The counts describe the list before removals: failure records count as dead, and a relay
    // dropped for silence counts as alive.
    log->Info("relay_conn_health", {{"total", total},
                                    {"alive", alive_count},
                                    {"dead", dead_count},
                                    {"removed_count", removed.size()},
                                    {"connections", base::LogValue(std::move(health))}});
  }
  for (const auto& r : removed) {
    log->Info("relay_connection_dead",
              {{"relay_addr", r.addr}, {"failures", r.failures}, {"ctx_err", r.ctx_err}});
  }
}

// Clearing the list also forgets the failure records, and with them any back-off.
void relayManager::closeAll() {
  std::lock_guard lock(mu_);
  for (auto& r : relays_) {
    if (!r.conn) continue;
    r.conn->CloseWithError(0, "shutdown");
    if (opts_.router) opts_.router->ClearRelayConn(r.conn);
  }
  relays_.clear();
}

}  // namespace tavelo::routing
