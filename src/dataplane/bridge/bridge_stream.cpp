#include "dataplane/bridge/bridge_stream.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "access/security_event.h"
#include "base/net/duplex_copy.h"
#include "base/net/host_port.h"
#include "base/net/tcp_dial.h"
#include "base/text.h"
#include "metrics/shared_metrics.h"

namespace tavelo::dataplane {

std::optional<bridgeHeader> parseBridgeHeader(std::span<const uint8_t> bytes) {
  if (bytes.size() < kBridgeHeaderBytes) return std::nullopt;
  bridgeHeader h;
  h.version = bytes[0];
  std::copy_n(bytes.begin() + 1, h.hash.size(), h.hash.begin());
  return h;
}

namespace {

bool Expired(const Error& e) { return e.message() == "deadline exceeded"; }

// The stream as one end of the relayed connection: the bytes the dispatch already read come
// first. Abort ends reads and writes in progress through the end's own stop source. Every
// wait on the stream is bounded by the idle limit through the stream's deadline; a read that
// meets it ends the copy only once the target has ended (our FIN is sent), so a peer that
// never ends its side cannot hold the stream forever, and one that only listens to a long
// answer is not cut off.
class StreamEnd final : public base::ByteEnd {
 public:
  StreamEnd(QuicStream& stream, std::span<const uint8_t> buffered, std::stop_token ctx,
            std::chrono::milliseconds idle = {})
      : stream_(stream),
        idle_(idle),
        buffered_(buffered.begin(), buffered.end()),
        on_ctx_(std::move(ctx), [this] { own_.request_stop(); }) {}

  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ < buffered_.size()) {
      size_t n = std::min(buf.size(), buffered_.size() - pos_);
      std::copy_n(buffered_.begin() + pos_, n, buf.begin());
      pos_ += n;
      return n;
    }
    for (;;) {
      if (idle_.count() > 0) stream_.SetDeadline(std::chrono::steady_clock::now() + idle_);
      auto n = stream_.Read(buf, own_.get_token());
      // While the target still sends, the peer's silence alone does not end the connection.
      if (n || !Expired(n.error()) || write_closed_.load()) return n;
    }
  }
  Result<void> ReadFull(std::span<uint8_t> out) {
    size_t got = 0;
    while (got < out.size()) {
      auto n = Read(out.subspan(got));
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return fail("unexpected EOF");
      got += *n;
    }
    return {};
  }
  // The stream's deadline is shared with the reads, so a write that met it is tried again
  // (nothing was queued) until it has itself waited the idle limit.
  Result<void> Write(std::span<const uint8_t> data) override {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      auto r = stream_.Write(data, own_.get_token());
      if (r || !Expired(r.error()) || std::chrono::steady_clock::now() - start >= idle_) return r;
      stream_.SetDeadline(start + idle_);
    }
  }
  void CloseWrite() override {
    write_closed_.store(true);
    stream_.Close();
  }
  void Abort() override { own_.request_stop(); }

 private:
  QuicStream& stream_;
  const std::chrono::milliseconds idle_;
  std::atomic<bool> write_closed_{false};
  std::vector<uint8_t> buffered_;
  size_t pos_ = 0;
  std::stop_source own_;
  std::stop_callback<std::function<void()>> on_ctx_;
};

std::string HashHex(const bridgeHash& h) { return base::HexEncode(h); }

void WriteStatus(StreamEnd& end, bridgeStatus status) {
  uint8_t b = static_cast<uint8_t>(status);
  (void)end.Write(std::span(&b, 1));
}

}  // namespace

void handleServiceStreamWithReader(std::stop_token ctx, QuicStream& stream,
                                   std::string_view peer_id, std::span<const uint8_t> buffered,
                                   const bridgeStreamHandles& h) {
  auto* log = h.log;
  auto* m = h.metrics;
  if (m) m->MeshIngressStreamsTotal->Inc();
  StreamEnd end(stream, buffered, ctx, h.idle_limit);

  // 1. The header, within the dispatch's header time.
  std::array<uint8_t, kBridgeHeaderBytes> raw{};
  if (auto ok = end.ReadFull(raw); !ok) {
    if (log) log->Error("bridge_handshake_error", {{"error", ok.error()}});
    return;
  }
  const bridgeHeader header = *parseBridgeHeader(raw);
  const std::string hash_hex = HashHex(header.hash);

  // 2. Version, bridge and service.
  if (header.version != kBridgeVersion) {
    if (m) m->MeshIngressHandshakeFailuresTotal->Inc();
    WriteStatus(end, bridgeStatus::kVersion);
    if (log) log->Error("bridge_version_mismatch", {{"version", static_cast<int>(header.version)}});
    return;
  }
  if (!h.bridge) {
    if (m) m->MeshIngressHandshakeFailuresTotal->Inc();
    WriteStatus(end, bridgeStatus::kUnavailable);
    if (log) log->Error("bridge_unavailable", {{"service_id", hash_hex}});
    return;
  }
  auto target = h.bridge->Resolve(header.hash);
  if (!target) {
    if (m) m->MeshIngressHandshakeFailuresTotal->Inc();
    WriteStatus(end, bridgeStatus::kUnavailable);
    if (log) {
      log->Error("bridge_unauthorized_target_hash",
                 {{"peer_id", std::string(peer_id)}, {"id_hash", hash_hex}});
      auto host = base::SplitHostPort(peer_id);
      access::LogSecurityEvent(*log, "peer_unauthorized", host ? host->first : peer_id, "agent",
                               {{"service_id_hash", hash_hex}, {"reason", "bridge_unauthorized"}});
    }
    return;
  }

  // 3. The target first, so that 0x00 is said only over an open connection.
  stream.SetDeadline(std::chrono::steady_clock::time_point::max());
  auto conn = base::DialTCP(*target, h.dial_limit, ctx);
  if (!conn) {
    WriteStatus(end, bridgeStatus::kUnavailable);
    if (log) {
      log->Error("bridge_dial_error",
                 {{"error", conn.error()}, {"target", *target}, {"service_id", hash_hex}});
    }
    return;
  }
  uint8_t accepted = static_cast<uint8_t>(bridgeStatus::kAccepted);
  if (!end.Write(std::span(&accepted, 1))) return;

  // 4. Both directions until both end; a half-close is passed on.
  base::TcpEnd tcp(std::move(*conn), h.idle_limit);
  if (auto err = base::CopyDuplex(end, tcp, ctx)) {
    if (m) m->MeshIngressProxyErrorsTotal->Inc();
    if (log) log->Error("bridge_proxy_error", {{"error", *err}, {"service_id", hash_hex}});
  }
}

}  // namespace tavelo::dataplane
