// relayManager: keeps up to three QUIC connections to relays open for peers that have no
// direct path. It gathers relay addresses from the `relays` setting and the coordinator's
// relay list, dials them with settings tuned for fast failure detection, checks a relay's
// certificate name where the coordinator names the relay, announces the node on an IDENTIFY
// stream, registers each connection with the hub and the peer router, runs the ordinary
// connection task on it, prunes connections that died or went silent, and backs off from
// addresses that fail. Start-up builds one and runs `Run`; the stream dispatch raises its
// rebalance signal when a relay sends a REDIRECT.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/logger.h"
#include "base/result.h"
#include "base/task_group.h"
#include "control/sync_records.h"
#include "dataplane/conn/quic_conn_alive.h"
#include "dataplane/conn/quic_endpoint.h"
#include "dataplane/conn/quic_hub.h"
#include "dataplane/conn/rebalance_signal.h"

namespace tavelo::control {
class Client;
}

namespace tavelo::routing {

class peerRouter;
using QuicConnPtr = std::shared_ptr<dataplane::QuicConnection>;

inline constexpr int kMaxRelays = 3;
inline constexpr std::chrono::seconds relayManagerTickInterval{2};
inline constexpr std::chrono::seconds relayClientHandshakeTimeout{10};
inline constexpr std::chrono::seconds relayClientMaxIdleTimeout{12};
inline constexpr std::chrono::seconds relayClientKeepAlive{3};
inline constexpr std::chrono::seconds staleRelayThreshold{24};
inline constexpr std::chrono::seconds relayReevaluateInterval{30};
inline constexpr std::chrono::seconds relayIdentifyOpenTimeout{5};
inline constexpr std::chrono::milliseconds relayIdentifyLinger{200};
inline constexpr std::chrono::seconds relayMaxBackoff{30};

// The manager's time: wall time for back-off, log lines and the datagram cell, steady time
// for comparing with a connection's last packet. Tests pass their own.
class RelayClock {
 public:
  virtual ~RelayClock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
  virtual std::chrono::steady_clock::time_point SteadyNow() const = 0;
};
const RelayClock& SystemRelayClock();

// A relay address to try, with the id its certificate must carry (empty: not checked).
struct RelayCandidate {
  std::string id;
  std::string addr;
  bool operator==(const RelayCandidate&) const = default;
};

// The `relays` setting as candidates: split at ",", trimmed, empty entries and repeats
// dropped, order kept.
std::vector<RelayCandidate> relayCandidatesFromSetting(const std::string& relays);

// QUIC settings of a relay connection: datagrams, handshake 10 s, idle 12 s, keep-alive 3 s,
// initial packet size from `mtu` clamped to 1200..1452.
dataplane::QuicConfig relayQuicConfig(int mtu);

// Opens one relay connection (handshake done, mesh TLS checked).
using RelayDialer =
    std::function<Result<QuicConnPtr>(std::stop_token stop, const std::string& addr)>;
// The agent's dialer: mesh client TLS from `files` and a fresh endpoint per dial on `loop`,
// which must outlive every connection.
RelayDialer meshRelayDialer(dataplane::QuicLoop& loop, dataplane::MeshTLSFiles files, int mtu);

// The connection task run on each relay connection until it ends (the receive path in the
// agent). `last_datagram` holds the Unix nanoseconds of the last datagram; the task shares
// its ownership, so the cell outlives the task whichever ends first.
using RelayConnTask = std::function<void(std::stop_token ctx, QuicConnPtr conn,
                                         std::shared_ptr<std::atomic<int64_t>> last_datagram)>;

// The coordinator's relay list; none: only the setting's relays.
using RelayListSource =
    std::function<Result<std::vector<control::RelayInfo>>(std::stop_token stop)>;

struct RelayManagerOptions {
  std::string relays;                        // the `relays` setting
  std::string coordinatorURL;                // the `coordinator-url` setting
  std::string localID;                       // sent in IDENTIFY
  dataplane::quicHub* hub = nullptr;         // none: Run returns at once
  peerRouter* router = nullptr;              // may be none
  control::Client* client = nullptr;         // circuit-breaker reset after a connect; may be none
  RelayListSource fetchRelays;               // empty: no coordinator list
  base::StructuredLogger* logger = nullptr;  // none: nothing logged
  dataplane::QuicConnAlive alive = dataplane::defaultQuicConnAlive;
  RelayDialer dial;
  RelayConnTask connTask;             // empty: no task runs on a relay connection
  const RelayClock* clock = nullptr;  // none: the system clock
  // The signal the stream dispatch raises (start-up owns it, since the dispatch exists
  // first); none: the manager's own.
  dataplane::RebalanceSignal* rebalance = nullptr;
};

class relayManager {
 public:
  explicit relayManager(RelayManagerOptions options);
  // Stops and joins the connection tasks it started.
  ~relayManager();
  relayManager(const relayManager&) = delete;
  relayManager& operator=(const relayManager&) = delete;

  // The manager task: evaluates at once, then on every 2 s tick or rebalance request; closes
  // every relay connection when `ctx` ends.
  void Run(std::stop_token ctx);
  // The signal the stream dispatch raises on a REDIRECT with a target.
  dataplane::RebalanceSignal& rebalanceSignal() { return rebalanceSig_; }
  // Raises the signal without waiting; a request already pending absorbs it.
  void RebalanceSignal() { rebalanceSig_.Raise(); }

  // The steps of Run, called on its task (and by tests).
  void evaluateRelays(std::stop_token ctx, std::chrono::system_clock::time_point now);
  void pruneDead(std::chrono::system_clock::time_point now);
  void closeAll();
  int connectedCount() const;
  // `backoffUntil` of the first record for the address; the zero time when none.
  std::chrono::system_clock::time_point backoffUntilFor(const std::string& addr) const;
  // The candidates of one evaluation: the setting's, then the coordinator's.
  std::vector<RelayCandidate> candidates(std::stop_token ctx);

 private:
  // One relay address attempt: a live connection, or a record that only counts failures.
  struct relayState {
    std::string id;
    std::string addr;
    QuicConnPtr conn;
    int failures = 0;
    std::chrono::system_clock::time_point backoffUntil{};
    std::chrono::system_clock::time_point connectedAt{};
    // Shared with the connection's task, which writes it on every datagram.
    std::shared_ptr<std::atomic<int64_t>> lastRecvAtNs;
  };

  void connectRelay(std::stop_token ctx, const std::string& expected_id, const std::string& addr);
  Result<void> identifyRelay(std::stop_token ctx, const QuicConnPtr& conn);
  void recordFailure(const std::string& addr, const Error& err);
  bool isAlreadyConnected(const std::string& addr) const;
  bool isInBackoff(const std::string& addr, std::chrono::system_clock::time_point now) const;
  int connectedCountLocked() const;

  RelayManagerOptions opts_;
  const RelayClock& clock_;
  dataplane::RebalanceSignal ownSig_;
  dataplane::RebalanceSignal& rebalanceSig_;
  mutable std::mutex mu_;  // guards relays_
  std::vector<relayState> relays_;
  std::chrono::system_clock::time_point lastPruneHealthLog_{};  // manager task only
  base::TaskGroup connTasks_;
};

}  // namespace tavelo::routing
