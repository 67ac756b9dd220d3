/*
 * Builds the accepting and the dialling side of the node's QUIC connections on the same settings,
 * and registers each admitted connection in the hub before its task starts. The accepting side
 * runs two tasks: one accepts and limits connections, the other sleeps until stop and then shuts
 * everything down in a fixed order. The dialling side works in the caller's thread up to
 * registration and puts its tasks into the caller's group. Set-up errors come back as values,
 * before a task is spawned.
 */
#include "dataplane/conn/quic_server.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "base/text.h"
#include "metrics/shared_metrics.h"

namespace tavelo::dataplane {

namespace {

// Blocks until `ctx` is stopped.
void WaitForStop(std::stop_token ctx) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate never turns true, so only a stop request ends the wait; the stop_token overload
  // arranges its own wake-up and nothing has to notify `cv`.
  cv.wait(lock, ctx, [] { return false; });
}

// Counts every client Initial the listener turned away and logs them, a line a second per
// reason at most: a flood of Initials must not become a flood of lines.
ListenHooks InitialDropHooks(const QuicNodeHandles& handles) {
  ListenHooks hooks;
  // The pointers are captured by value, because the hook is called later, when the `handles`
  // reference may be gone.
  hooks.initial_dropped = [m = handles.metrics, log = handles.log, limit = handles.log_limit](
                              std::string_view reason, const std::string& remote) {
    // Counted ahead of the log limiter, so the metric includes the drops that get no line.
    if (m) m->QuicInitialsDroppedTotal->WithLabelValues({reason}).Inc();
    if (!log) return;
    base::AdmitLine(
        limit, "quic_initial_dropped", reason,
        [&] {
          return base::LogFields{{"reason", std::string(reason)}, {"remote_addr", remote}};
        },
        [log](const base::LogFields& f) { log->Warn("quic_initial_dropped", f); });
  };
  return hooks;
}

}  // namespace

// The default of 1433 passes unchanged, 9000 becomes 1452 and 0 becomes 1200.
int QUICInitialPacketSize(int mtu) { return std::clamp(mtu, 1200, 1452); }

QuicConfig MeshQuicConfig(int mtu) {
  QuicConfig q;
  q.enable_datagrams = true;
  q.handshake_idle_timeout = quicHandshakeIdleTimeout;
  q.max_idle_timeout = quicMaxIdleTimeout;
  q.keep_alive_period = quicKeepAlivePeriod;
  q.initial_packet_size = static_cast<size_t>(QUICInitialPacketSize(mtu));
  return q;
}

QuicNodeSettings QuicNodeSettingsFromConfig(const core::Config& cfg) {
  QuicNodeSettings s;
  s.tls_files = {cfg.MeshCACert, cfg.MeshCert, cfg.MeshKey};
  s.mtu = cfg.MTU;
  return s;
}

QuicServer::~QuicServer() {
  conn_tasks_.Stop();
  if (listener_) listener_->Close();
  // The accept and closer tasks use this object through a raw pointer, so they must end before its
  // members are destroyed.
  tasks_.Stop();
}

Result<std::unique_ptr<QuicServer>> startQuicServer(std::stop_token ctx, QuicLoop& loop,
                                                    const QuicNodeSettings& settings,
                                                    const std::string& listen_address,
                                                    const QuicNodeHandles& handles,
                                                    QuicConnTask task) {
  auto tls = serverTLSConfig(settings.tls_files);
  if (!tls) return std::unexpected(tls.error());
  auto endpoint = NewEndpoint(loop, &*tls, MeshQuicConfig(settings.mtu));
  if (!endpoint) return std::unexpected(endpoint.error());
  auto listener = (*endpoint)->Listen(listen_address, InitialDropHooks(handles));
  if (!listener) return std::unexpected(listener.error());

  // The constructor is private and open to this friend only, so make_unique could not call it.
  std::unique_ptr<QuicServer> server(new QuicServer(handles));
  server->listener_ = std::move(*listener);
  server->task_ = std::move(task);
  server->limiter_ = std::make_unique<connRateTracker>(std::chrono::seconds(10), 30);
  server->limiter_->SetMetrics(handles.metrics, "agent");

  // The raw pointer stays valid when the unique_ptr moves to the caller. The listener, task and
  // limiter are set before the first Spawn, because the accept loop reads them without a lock.
  QuicServer* self = server.get();
  self->tasks_.Spawn(ctx, [self](std::stop_token stop) {
    WaitForStop(stop);
    self->listener_->Close();
    self->handles_.hub.CloseAll();
    self->conn_stop_.request_stop();
  });
  self->tasks_.Spawn(ctx, [self](std::stop_token stop) { self->AcceptLoop(stop); });
  return server;
}

void QuicServer::AcceptLoop(std::stop_token ctx) {
  base::StructuredLogger* log = handles_.log;
  quicHub& hub = handles_.hub;
  for (;;) {
    auto conn = listener_->Accept(ctx);
    // Any failed Accept ends the loop for good; there is no retry.
    if (!conn) {
      if (log) log->Error("quic_accept_error", {{"error", conn.error()}});
      return;
    }
    QuicConnPtr c = std::move(*conn);
    std::string remote = c->RemoteAddress();
    // Limited before registration, so a refused connection never enters the hub and gets no task,
    // while the loop goes on to the next one.
    if (!limiter_->Allow(SourceHostKey(remote), log)) {
      c->CloseWithError(0, "rate limited");
      if (log) log->Warn("quic_connection_rate_limited", {{"peer_id", remote}});
      continue;
    }
    handles_.mesh_activity.markMeshOpActivity();
    // Must precede the Spawn below: the connection task looks its id up in the hub and removes the
    // connection when it ends.
    hub.Add(c, true, false);
    if (log) {
      log->Info("quic_connection_accepted", {{"quic_conn_id", hub.ConnID(c)}, {"peer_id", remote}});
    }
    if (task_) {
      // The token is that of `conn_stop_`, not `ctx`, so a stop of `ctx` reaches the task only
      // through the closer, after CloseAll.
      conn_tasks_.Spawn(conn_stop_.get_token(),
                        [task = task_, c](std::stop_token stop) { task(stop, c, true, true); });
    }
  }
}

Result<QuicConnPtr> startQuicClient(std::stop_token ctx, QuicLoop& loop,
                                    const QuicNodeSettings& settings, const std::string& address,
                                    const QuicNodeHandles& handles, bool use_hybrid,
                                    const std::string& expected_peer_id, base::TaskGroup& tasks,
                                    QuicConnTask task) {
  // A name of nothing but blanks counts as empty too.
  if (base::TrimSpace(expected_peer_id).empty()) {
    return fail(
        "startQuicClient: expectedPeerID is empty (refusing to dial without per-peer identity "
        "check — see deep audit Finding 3)");
  }
  auto tls = clientTLSConfig(settings.tls_files);
  if (!tls) return std::unexpected(tls.error());
  auto endpoint = NewEndpoint(loop, &*tls, MeshQuicConfig(settings.mtu));
  if (!endpoint) return std::unexpected(endpoint.error());

  quicHub& hub = handles.hub;
  QuicConnPtr conn;
  {
    // Marks the mesh operation for the dial and the identity check; the enclosing braces end it
    // before registration, and on the error returns as well.
    core::MeshOpInFlight in_flight(handles.mesh_activity);
    auto dialled = (*endpoint)->Dial(ctx, address);
    if (!dialled) return std::unexpected(dialled.error());
    conn = std::move(*dialled);
    // Checked before hub.Add, so a peer with the wrong certificate name is closed without being
    // registered or given a task.
    if (auto ok = verifyPeerCertificateIdentity(conn.get(), expected_peer_id); !ok) {
      conn->CloseWithError(0, "identity mismatch");
      return std::unexpected(ok.error());
    }
  }
  // Exactly one flag is true: (true, false) for a hybrid dial, (false, true) for a plain one.
  hub.Add(conn, use_hybrid, !use_hybrid);
  hub.SetPeerIdentity(conn, expected_peer_id);
  if (auto* log = handles.log) {
    log->Info("quic_connection_dialed",
              {{"quic_conn_id", hub.ConnID(conn)}, {"peer_id", conn->RemoteAddress()}});
  }
  // The closer lives as long as the connection: it ends when the connection closes for any
  // reason, or closes it with "shutdown" when the context ends first.
  tasks.Spawn(ctx, [conn](std::stop_token stop) {
    if (!conn->WaitClosed(stop)) conn->CloseWithError(0, "shutdown");
  });
  if (task) {
    tasks.Spawn(ctx, [task, conn, use_hybrid](std::stop_token stop) {
      task(stop, conn, use_hybrid, false);
    });
  }
  return conn;
}

}  // namespace tavelo::dataplane
