// One service-bridge stream: a peer names a service by its id hash and, once accepted, the
// stream carries the raw bytes of a TCP connection to the service's target. The stream
// dispatch hands every stream whose first byte is not "{" here, with the bytes it has
// already read.
//
// Wire: peer → agent: version 0x01, then the 16-byte hash; agent → peer: one status byte
// (0x00 accepted, 0x01 service unavailable, 0x02 version not supported); after 0x00 both
// ways the TCP connection's bytes. The target is dialled before the answer, so 0x00 means
// the connection is open.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>

#include "base/logger.h"
#include "dataplane/bridge/service_bridge.h"
#include "dataplane/quic/quic_connection.h"

namespace tavelo::metrics {
class Metrics;
}

namespace tavelo::dataplane {

inline constexpr size_t kBridgeHeaderBytes = 17;
inline constexpr uint8_t kBridgeVersion = 0x01;
enum class bridgeStatus : uint8_t { kAccepted = 0x00, kUnavailable = 0x01, kVersion = 0x02 };

struct bridgeHeader {
  uint8_t version = 0;
  bridgeHash hash{};
};
// The header at the start of `bytes`; none when fewer than 17 bytes are there.
std::optional<bridgeHeader> parseBridgeHeader(std::span<const uint8_t> bytes);

struct bridgeStreamHandles {
  const serviceBridge* bridge = nullptr;  // none: every stream is answered unavailable
  metrics::Metrics* metrics = nullptr;
  base::StructuredLogger* log = nullptr;
  std::chrono::milliseconds dial_limit = std::chrono::seconds(10);
  // A bridged connection whose target sends nothing, or takes nothing, this long ends.
  std::chrono::milliseconds idle_limit = std::chrono::minutes(30);
};

// Serves one bridge stream until both directions have ended, `ctx` stops, or a copy fails;
// `buffered` are the stream's first bytes, already read. `peer_id` is the connection's
// remote address (host:port). Leaves the stream's sending side open: the caller closes it.
void handleServiceStreamWithReader(std::stop_token ctx, QuicStream& stream,
                                   std::string_view peer_id, std::span<const uint8_t> buffered,
                                   const bridgeStreamHandles& h);

}  // namespace tavelo::dataplane
