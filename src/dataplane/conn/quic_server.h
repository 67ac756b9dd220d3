// The QUIC server, which accepts the connections of other nodes through the accept limiter,
// and the peer dialler, which opens connections to them after checking their identity. Both
// register each connection in the hub and start its connection task. Start-up calls
// startQuicServer on `quic-listen` and startQuicClient for `quic-peer`; peer discovery dials
// through startQuicClient.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "base/log_limiter.h"
#include "base/logger.h"
#include "base/result.h"
#include "base/task_group.h"
#include "core/config/config.h"
#include "core/mesh_activity.h"
#include "dataplane/conn/accept_limiter.h"
#include "dataplane/conn/quic_endpoint.h"
#include "dataplane/conn/quic_hub.h"

namespace tavelo::metrics {
class Metrics;
}

namespace tavelo::dataplane {

inline constexpr std::chrono::seconds quicHandshakeIdleTimeout{10};
inline constexpr std::chrono::seconds quicMaxIdleTimeout{120};
inline constexpr std::chrono::seconds quicKeepAlivePeriod{15};

// The `mtu` setting raised to at least 1200 and cut to at most 1452.
int QUICInitialPacketSize(int mtu);
// QUIC settings of the server and the dialler.
QuicConfig MeshQuicConfig(int mtu);

// The components start-up built that the server and the dialler use; all outlive them.
struct QuicNodeHandles {
  quicHub& hub;
  core::MeshActivityGate& mesh_activity;
  base::StructuredLogger* log = nullptr;  // none: no lines
  metrics::Metrics* metrics = nullptr;    // the accept limiter's counters (server only)
  base::logLimiter* log_limit = nullptr;  // of the Initials turned away; none: every one logged
};

// What the server and the dialler read of the configuration.
struct QuicNodeSettings {
  MeshTLSFiles tls_files;  // `mesh-ca-cert`, `mesh-cert`, `mesh-key`
  int mtu = 1433;
};

// The server's and dialler's settings from the agent's configuration.
QuicNodeSettings QuicNodeSettingsFromConfig(const core::Config& cfg);

// The connection task started for every registered connection (the receive path's
// handleQuicConn in the agent); it runs until the connection's datagrams end.
using QuicConnTask =
    std::function<void(std::stop_token ctx, QuicConnPtr conn, bool use_hybrid, bool is_server)>;

// The running server: the closer and accept tasks and every accepted connection's task.
class QuicServer {
 public:
  ~QuicServer();
  std::string Address() const { return listener_->Address(); }

 private:
  friend Result<std::unique_ptr<QuicServer>> startQuicServer(std::stop_token, QuicLoop&,
                                                             const QuicNodeSettings&,
                                                             const std::string&,
                                                             const QuicNodeHandles&, QuicConnTask);
  explicit QuicServer(const QuicNodeHandles& handles) : handles_(handles) {}
  void AcceptLoop(std::stop_token ctx);

  std::unique_ptr<QuicListener> listener_;
  std::unique_ptr<connRateTracker> limiter_;
  const QuicNodeHandles handles_;
  QuicConnTask task_;
  // Connection tasks stop only after the closer has closed every hub connection, so that
  // none forgets its connection before it is closed with "shutdown".
  std::stop_source conn_stop_;
  base::TaskGroup conn_tasks_;  // connection tasks; stopped before the accept and closer tasks
  base::TaskGroup tasks_;       // the closer and accept tasks
};

// Listens on `listen_address` through `loop`, which must outlive the server.
Result<std::unique_ptr<QuicServer>> startQuicServer(std::stop_token ctx, QuicLoop& loop,
                                                    const QuicNodeSettings& settings,
                                                    const std::string& listen_address,
                                                    const QuicNodeHandles& handles,
                                                    QuicConnTask task);

// Dials `address` through `loop` (which must outlive the connection), checks that the
// peer's certificate name is `expected_peer_id` and starts the connection's closer and
// connection tasks in `tasks`.
Result<QuicConnPtr> startQuicClient(std::stop_token ctx, QuicLoop& loop,
                                    const QuicNodeSettings& settings, const std::string& address,
                                    const QuicNodeHandles& handles, bool use_hybrid,
                                    const std::string& expected_peer_id, base::TaskGroup& tasks,
                                    QuicConnTask task);

}  // namespace tavelo::dataplane
