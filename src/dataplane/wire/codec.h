// The two small wire formats between the end-to-end envelope and the QUIC datagram:
// the frame (a 2-byte length around one envelope, bounded by the codec MTU) and the relay
// datagram envelope ("RLY", version, target peer id, frame) that tells a relay where to
// forward. The TUN read loop frames, the hub wraps for relay connections, the connection
// receive path unframes. Each has a copying form and an in-place form on a PacketBuffer.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "dataplane/wire/packet_buffer.h"

namespace tavelo::dataplane {

class Codec {
 public:
  static constexpr size_t kHeaderSize = 2;

  // Largest payload a frame carries: the codec MTU less 2.
  size_t MaxPayload() const { return mtu_ - kHeaderSize; }

  // A new frame around `payload`; "payload too large: %d" beyond MaxPayload.
  Result<std::vector<uint8_t>> Encode(std::span<const uint8_t> payload) const;
  // A new copy of the frame's payload. The frame is not checked against the MTU.
  Result<std::vector<uint8_t>> Decode(std::span<const uint8_t> frame) const;

  // The same in place: Encode prepends the length, Decode strips it.
  Result<void> Encode(PacketBuffer& packet) const;
  Result<void> Decode(PacketBuffer& packet) const;

 private:
  friend Result<Codec> NewCodec(int mtu);
  explicit Codec(size_t mtu) : mtu_(mtu) {}
  size_t mtu_;
};

// A codec for frames of at most `mtu` bytes; "mtu too small" unless mtu > 2.
Result<Codec> NewCodec(int mtu);

inline constexpr std::string_view kRelayDatagramMagic = "RLY";
inline constexpr uint8_t kRelayDatagramVersion = 0x01;
// Error code of "relay datagram target is empty", for callers that test for it.
inline constexpr std::string_view kErrRelayDatagramNoTarget = "relay_datagram_no_target";

// A new relay datagram envelope addressed to `target_peer_id` around `payload`.
Result<std::vector<uint8_t>> WrapDatagram(std::string_view target_peer_id,
                                          std::span<const uint8_t> payload);
// The same in place: prepends the envelope header.
Result<void> WrapDatagram(std::string_view target_peer_id, PacketBuffer& packet);

// What a relay reads from an envelope: views into the input.
struct RelayDatagram {
  std::string_view target_peer_id;
  std::span<const uint8_t> payload;
};
Result<RelayDatagram> ParseRelayDatagram(std::span<const uint8_t> envelope);

}  // namespace tavelo::dataplane
