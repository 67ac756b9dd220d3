// The STUN prober: learns the node's public IPv4 address by sending a STUN Binding request
// (RFC 5389) to the servers of the stun-servers setting and reading the address the server
// saw. Start-up creates it and runs its task; the heartbeat's host section reads PublicIP
// (as its `control::PublicIPSource`) when it assembles the endpoints the node advertises.
// Without servers it does nothing and PublicIP stays "".
//
// The request builder and the response parser are pure (bytes in, result out), so the wire
// format is tested and fuzzed without a socket.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/logger.h"
#include "base/result.h"
#include "control/heartbeat_sections.h"

namespace tavelo::routing {

inline constexpr uint32_t stunMagicCookie = 0x2112A442;
inline constexpr uint16_t stunMsgTypeBindingRequest = 0x0001;
inline constexpr uint16_t stunMsgTypeBindingSuccess = 0x0101;
inline constexpr uint16_t stunAttrXorMapped = 0x0020;
inline constexpr uint16_t stunAttrFingerprint = 0x8028;
inline constexpr uint32_t stunFingerprintXor = 0x5354554E;
inline constexpr size_t stunHeaderLen = 20;
inline constexpr size_t stunFingerprintAttrLen = 4;
inline constexpr size_t stunXorMappedIPv4BodyLen = 8;
inline constexpr size_t stunTransactionIDLen = 12;
inline constexpr uint16_t stunDefaultPort = 3478;
// Header, then the FINGERPRINT attribute (4-byte attribute header and its 4-byte value).
inline constexpr size_t stunBindingRequestLen = stunHeaderLen + 4 + stunFingerprintAttrLen;

using StunTransactionID = std::array<uint8_t, stunTransactionIDLen>;

// The Binding request for `tid`, FINGERPRINT included.
std::array<uint8_t, stunBindingRequestLen> buildStunBindingRequest(const StunTransactionID& tid);

// The XOR-MAPPED-ADDRESS of a Binding success answering `tid`: the address as dotted IPv4
// text and the port the server saw.
struct StunMappedAddress {
  std::string ip;
  uint16_t port = 0;
};
Result<StunMappedAddress> parseStunBindingResponse(std::span<const uint8_t> response,
                                                   const StunTransactionID& tid);

// The servers of a stun-servers value: split at ",", trimmed, empty entries dropped.
std::vector<std::string> splitSTUNList(std::string_view text);

struct StunHost {
  std::string host;
  uint16_t port = stunDefaultPort;
};
// Host and port of a server text ("host:port", "host:" for the default port, "[v6]:port").
Result<StunHost> parseStunHost(std::string_view text);

class stunProber final : public control::PublicIPSource {
 public:
  // `timeout` bounds the name look-up and the wait for the reply of one probe. The transaction
  // ids come from `random`.
  stunProber(std::vector<std::string> servers, std::chrono::milliseconds timeout,
             base::StructuredLogger* log, base::RandomSource& random = base::SystemRandom());
  stunProber(const stunProber&) = delete;
  stunProber& operator=(const stunProber&) = delete;

  // The task: returns at once without servers; otherwise probes now and then every `interval`
  // until `ctx` stops.
  void Run(std::stop_token ctx, std::chrono::nanoseconds interval);

  // The last public IPv4 address learned, "" before the first success.
  std::string PublicIP() const override;

  // Asks each server in order until one answers; the others are not asked after a success.
  void probeOnce(std::stop_token ctx);
  // One Binding request to `server` over a connected UDP socket: the public address, or why
  // not.
  Result<std::string> probeOne(std::stop_token ctx, const std::string& server);

 private:
  const std::vector<std::string> servers_;
  const std::chrono::milliseconds timeout_;
  base::StructuredLogger* const log_;
  base::RandomSource& random_;

  mutable std::shared_mutex mu_;  // guards public_ip_, last_error_, last_at_
  std::string public_ip_;
  std::string last_error_;
  std::chrono::system_clock::time_point last_at_;
};

}  // namespace tavelo::routing
