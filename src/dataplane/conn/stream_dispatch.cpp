#include "dataplane/conn/stream_dispatch.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/json/json_reader.h"
#include "base/net/host_port.h"
#include "base/text.h"
#include "dataplane/bridge/bridge_stream.h"
#include "metrics/shared_metrics.h"

namespace tavelo::dataplane {

std::optional<Result<ControlMessage>> decodeControlMessage(std::string_view text, bool more) {
  auto parsed = base::ParseFirstJson(text);
  if (!parsed) {
    if (more && parsed.error().message() == "unexpected EOF") return std::nullopt;
    return std::unexpected(parsed.error());
  }
  ControlMessage msg;
  auto read = base::ReadObject(
      *parsed,
      [&](base::JsonObjectReader& o) {
        o.Get("type", msg.type);
        o.Get("target", msg.target);
      },
      "controlMessage");
  if (!read) return std::unexpected(read.error());
  return msg;
}

namespace {

// The stream behind a buffer of kMaxControlMessageBytes, so the first byte can be looked at
// without consuming it and a control message never grows past the buffer.
class StreamReader {
 public:
  StreamReader(QuicStream& stream, std::stop_token stop)
      : stream_(stream), stop_(std::move(stop)), buf_(kMaxControlMessageBytes) {}

  // Reads more into the buffer: the count read, 0 at the end of the stream or when full.
  Result<size_t> Fill() {
    if (end_ == buf_.size()) return 0;
    auto n = stream_.Read(std::span(buf_).subspan(end_), stop_);
    if (!n) return std::unexpected(n.error());
    end_ += *n;
    return *n;
  }
  std::string_view Buffered() const {
    return {reinterpret_cast<const char*>(buf_.data()) + pos_, end_ - pos_};
  }
  bool Full() const { return end_ == buf_.size(); }

 private:
  QuicStream& stream_;
  std::stop_token stop_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;  // next unconsumed byte
  size_t end_ = 0;  // end of the buffered bytes
};

// One JSON control message: read until the buffer holds a whole JSON value, the stream ends,
// or the buffer is full.
Result<ControlMessage> readControlMessage(StreamReader& r) {
  for (;;) {
    if (auto msg = decodeControlMessage(r.Buffered(), true)) return *msg;
    if (r.Full()) {
      return fail(fmt::format("control message larger than {} bytes", kMaxControlMessageBytes));
    }
    auto n = r.Fill();
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return *decodeControlMessage(r.Buffered(), false);
  }
}

// What every stream task of one connection shares.
struct ConnContext {
  QuicConnPtr conn;
  StreamDispatchHandles handles;
  std::string conn_id;    // the hub's id, for log lines
  std::string peer_id;    // the remote address
  std::string peer_name;  // whom StreamLimits counts: the certificate's name, else the host
};

// The peer behind a connection as the stream caps see it: one name for all its connections.
std::string PeerName(const QuicConnection& conn, const std::string& remote) {
  auto state = conn.State();
  if (!state.peer_certificates.empty() && !state.peer_certificates.front().common_name.empty()) {
    return "cn:" + state.peer_certificates.front().common_name;
  }
  auto host = base::SplitHostPort(remote);
  return std::string("addr:").append(host ? host->first : std::string_view(remote));
}

// A stream beyond a cap: reset before anything is read, counted every time, logged at most
// once a second per peer.
void refuseStream(const ConnContext& c, QuicStream& stream, streamRefusal why) {
  stream.Reset();
  const auto limit = streamRefusalText(why);
  if (c.handles.metrics) {
    c.handles.metrics->QuicStreamsRefusedTotal->WithLabelValues({limit}).Inc();
  }
  auto* log = c.handles.log;
  if (!log) return;
  constexpr std::string_view kEvent = "quic_stream_refused";
  base::AdmitLine(
      c.handles.log_limit, kEvent, c.peer_name,
      [&] {
        return base::LogFields{{"limit", std::string(limit)},
                               {"quic_conn_id", c.conn_id},
                               {"peer_id", c.peer_id},
                               {"peer_name", c.peer_name}};
      },
      [log](const base::LogFields& f) { log->Warn(kEvent, f); });
}

void handleControlStream(const ConnContext& c, StreamReader& reader) {
  auto* log = c.handles.log;
  auto msg = readControlMessage(reader);
  if (!msg) {
    constexpr std::string_view kEvent = "control_stream_decode_error";
    if (!log) return;
    base::AdmitLine(
        c.handles.log_limit, kEvent, c.peer_id,
        [&] {
          return base::LogFields{
              {"error", msg.error()}, {"quic_conn_id", c.conn_id}, {"peer_id", c.peer_id}};
        },
        [log](const base::LogFields& f) { log->Error(kEvent, f); });
    return;
  }
  if (msg->type == "REDIRECT" && !msg->target.empty()) {
    if (log) log->Info("push_redirect_received", {{"target", msg->target}});
    if (c.handles.rebalance) c.handles.rebalance->Raise();
    return;
  }
  if (msg->type == "REDIRECT") {
    if (log) {
      log->Info("relay_graceful_drain", {{"quic_conn_id", c.conn_id}, {"peer_id", c.peer_id}});
    }
    c.conn->CloseWithError(0, "relay_drain");
    return;
  }
  if (log) log->Warn("control_stream_unknown_type", {{"type", msg->type}});
}

void dispatchStream(const ConnContext& c, QuicStream& stream, std::stop_token stop) {
  stream.SetDeadline(std::chrono::steady_clock::now() + c.handles.header_timeout);
  StreamReader reader(stream, stop);
  auto first = reader.Fill();
  if (!first || *first == 0) return;  // ended or failed before a byte: nothing to say
  if (reader.Buffered().front() == '{') {
    handleControlStream(c, reader);
  } else {
    auto buffered = reader.Buffered();
    handleServiceStreamWithReader(
        stop, stream, c.peer_id,
        std::span(reinterpret_cast<const uint8_t*>(buffered.data()), buffered.size()),
        {.bridge = c.handles.bridge,
         .metrics = c.handles.metrics,
         .log = c.handles.log,
         .idle_limit = c.handles.bridge_idle_limit});
  }
}

// One stream's task. A fault inside it closes this stream only.
void streamTask(const ConnContext& c, const std::shared_ptr<QuicStream>& stream,
                std::stop_token stop) {
  try {
    dispatchStream(c, *stream, stop);
    stream->Close();
  } catch (...) {
    stream->Close();
    std::string what = "unknown fault";
    try {
      throw;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    try {
      if (c.handles.log) {
        c.handles.log->Error("quic_stream_panic", {{"error", what},
                                                   {"quic_conn_id", c.conn_id},
                                                   {"peer_id", c.peer_id},
                                                   {"stream_id", stream->Id()}});
      }
    } catch (...) {
    }
  }
}

// Counts a connection's live stream tasks against its limit.
class StreamSlots {
 public:
  explicit StreamSlots(int limit) : limit_(limit) {}
  // Waits for a free slot and takes it; false when `stop` came first.
  bool Acquire(std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return live_ < limit_; })) return false;
    ++live_;
    return true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    --live_;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;  // guards live_
  std::condition_variable_any cv_;
  int live_ = 0;
  const int limit_;
};

void acceptStreams(std::stop_token stop, const std::shared_ptr<const ConnContext>& c) {
  auto slots = std::make_shared<StreamSlots>(std::max(1, c->handles.max_stream_tasks));
  base::TaskGroup streams;  // joined below, so no stream task outlives this one
  for (;;) {
    if (!slots->Acquire(stop)) break;
    auto stream = c->conn->AcceptStream(stop);
    if (!stream) {
      slots->Release();
      break;
    }
    std::shared_ptr<StreamLimits::Slot> admitted;
    if (auto* limits = c->handles.limits) {
      auto slot = limits->Admit(c->peer_name);
      if (!slot) {
        refuseStream(*c, **stream, slot.error());
        slots->Release();
        limits->WaitForRoom(c->peer_name, c->handles.refusal_pause, stop);
        continue;
      }
      admitted = std::make_shared<StreamLimits::Slot>(std::move(*slot));
    }
    streams.Spawn(stop, [c, slots, admitted, s = std::move(*stream)](std::stop_token st) mutable {
      streamTask(*c, s, st);
      s.reset();
      admitted.reset();
      slots->Release();
    });
  }
  streams.Stop();
}

}  // namespace

void startStreamDispatch(std::stop_token ctx, QuicConnPtr conn,
                         const StreamDispatchHandles& handles) {
  auto remote = conn->RemoteAddress();
  auto name = PeerName(*conn, remote);
  auto c = std::make_shared<const ConnContext>(
      ConnContext{conn, handles, handles.hub.ConnID(conn), std::move(remote), std::move(name)});
  handles.tasks.Spawn(std::move(ctx), [c](std::stop_token stop) { acceptStreams(stop, c); });
}

}  // namespace tavelo::dataplane
