// Peer stream dispatch: the stream-accept task of one QUIC connection and one task per
// bidirectional stream the peer opens. A stream starting with "{" carries one JSON control
// message (a relay's REDIRECT: rebalance, or drain this connection); any other stream is a
// service-bridge stream, handed to the service bridge with the bytes already read.
// The connection task starts it after the hybrid handshake, so the handshake stream never
// arrives here.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/log_limiter.h"
#include "base/logger.h"
#include "base/task_group.h"
#include "dataplane/bridge/service_bridge.h"
#include "dataplane/conn/quic_hub.h"
#include "dataplane/conn/rebalance_signal.h"
#include "dataplane/conn/stream_limits.h"

namespace tavelo::metrics {
class Metrics;
}

namespace tavelo::dataplane {

// A control message larger than this is refused (a relay's messages are a few dozen bytes).
inline constexpr size_t kMaxControlMessageBytes = 4096;
// The time from a stream's arrival to its complete control message or bridge header.
inline constexpr std::chrono::seconds kStreamHeaderTimeout{10};
// Stream tasks one connection may hold at once; the accept task takes the next stream only
// when one has ended (the transport also allows the peer 100 open streams). The process and
// each peer are capped further by StreamLimits.
inline constexpr int kMaxPeerStreamTasks = 100;

// What start-up built that the dispatch uses; all outlive the tasks it starts.
struct StreamDispatchHandles {
  quicHub& hub;                           // connection ids for log lines
  base::TaskGroup& tasks;                 // runs each connection's stream-accept task
  base::StructuredLogger* log = nullptr;  // none: no events, every other effect stays
  metrics::Metrics* metrics = nullptr;    // the bridge stream counters
  RebalanceSignal* rebalance = nullptr;   // the relay manager's; none: no relay manager
  std::chrono::nanoseconds header_timeout = kStreamHeaderTimeout;
  int max_stream_tasks = kMaxPeerStreamTasks;
  const serviceBridge* bridge = nullptr;  // none: every bridge stream is answered unavailable
  std::chrono::milliseconds bridge_idle_limit = std::chrono::minutes(30);
  base::logLimiter* log_limit = nullptr;  // of the decode and refusal lines; none: all logged
  // The process's caps over all connections; none: only the per-connection cap. A stream
  // beyond them is reset at once, counted and logged, and never gets a task; its connection
  // then accepts nothing until the peer has room or `refusal_pause` has passed.
  StreamLimits* limits = nullptr;
  std::chrono::nanoseconds refusal_pause = kStreamRefusalPause;
};

// A control message: one JSON object; unknown keys are ignored, missing ones stay empty.
struct ControlMessage {
  std::string type;
  std::string target;
};

// Decodes the control message at the start of `text` (what follows it is not looked at).
// None when `more` (the stream may still bring bytes) and `text` holds only the beginning of
// a JSON value; otherwise the message or why it is none.
std::optional<Result<ControlMessage>> decodeControlMessage(std::string_view text, bool more);

// Starts the connection's stream-accept task in `handles.tasks` and returns at once. The
// task ends when accepting fails (the connection or `ctx` ended), after stopping and joining
// its stream tasks.
void startStreamDispatch(std::stop_token ctx, QuicConnPtr conn,
                         const StreamDispatchHandles& handles);

}  // namespace tavelo::dataplane
