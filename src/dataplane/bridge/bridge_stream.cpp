#include "dataplane/bridge/bridge_stream.h"

#include <algorithm>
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

// The stream as one end of the relayed connection: the bytes the dispatch already read come
// first. Abort ends reads and writes in progress through the end's own stop source.
class StreamEnd final : public base::ByteEnd {
 public:
  StreamEnd(QuicStream& stream, std::span<const uint8_t> buffered, std::stop_token ctx)
      : stream_(stream),
        buffered_(buffered.begin(), buffered.end()),
        on_ctx_(std::move(ctx), [this] { own_.request_stop(); }) {}

  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ < buffered_.size()) {
      size_t n = std::min(buf.size(), buffered_.size() - pos_);
      std::copy_n(buffered_.begin() + pos_, n, buf.begin());
      pos_ += n;
      return n;
    }
    return stream_.Read(buf, own_.get_token());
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
  Result<void> Write(std::span<const uint8_t> data) override {
    return stream_.Write(data, own_.get_token());
  }
  void CloseWrite() override { stream_.Close(); }
  void Abort() override { own_.request_stop(); }

 private:
  QuicStream& stream_;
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
  StreamEnd end(stream, buffered, ctx);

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
