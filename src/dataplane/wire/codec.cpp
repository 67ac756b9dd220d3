/*
 * Writes and reads two nested headers: a frame's two-byte big-endian length, and a relay
 * envelope's magic, version and target id. In the in-place forms each layer prepends its header to
 * the same PacketBuffer, so the frame goes on first and the relay envelope last, and a receiver
 * meets them in the opposite order. Checks run before a packet is changed, so a refused packet
 * keeps its bytes.
 */
#include "dataplane/wire/codec.h"

#include <fmt/format.h>

#include <cstring>

namespace tavelo::dataplane {
namespace {

// Three magic bytes, one version byte and two bytes of target length; the target id starts at
// offset 6.
constexpr size_t kRelayHeaderSize = 6;
constexpr size_t kMaxRelayTarget = 65535;

void PutU16(uint8_t* p, size_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
size_t GetU16(const uint8_t* p) { return size_t(p[0]) << 8 | p[1]; }

// The length must match exactly: a frame that says 300 has to be 302 bytes long, so a cut frame
// and one with trailing bytes are both refused. The size test comes first because GetU16 reads two
// bytes.
Result<void> CheckFrame(std::span<const uint8_t> frame) {
  if (frame.size() < Codec::kHeaderSize) return fail("frame too small");
  if (GetU16(frame.data()) + Codec::kHeaderSize != frame.size())
    return fail("frame length mismatch");
  return {};
}

Result<void> CheckTarget(std::string_view target) {
  if (target.empty()) return fail("relay datagram target is empty", kErrRelayDatagramNoTarget);
  if (target.size() > kMaxRelayTarget) return fail("relay datagram target too large");
  return {};
}

// Writes 6 + target.size() bytes at `p`; the caller has checked the target and made that room.
void PutRelayHeader(uint8_t* p, std::string_view target) {
  std::memcpy(p, kRelayDatagramMagic.data(), 3);
  p[3] = kRelayDatagramVersion;
  PutU16(p + 4, target.size());
  std::memcpy(p + kRelayHeaderSize, target.data(), target.size());
}

}  // namespace

Result<Codec> NewCodec(int mtu) {
  // The smallest MTU taken is 3, for a one-byte payload; this keeps the subtraction in MaxPayload
  // from wrapping below zero.
  if (mtu <= int(Codec::kHeaderSize)) return fail("mtu too small");
  return Codec(size_t(mtu));
}

Result<std::vector<uint8_t>> Codec::Encode(std::span<const uint8_t> payload) const {
  if (payload.size() > MaxPayload())
    return fail(fmt::format("payload too large: {}", payload.size()));
  std::vector<uint8_t> frame(kHeaderSize + payload.size());
  PutU16(frame.data(), payload.size());
  if (!payload.empty()) std::memcpy(frame.data() + kHeaderSize, payload.data(), payload.size());
  return frame;
}

Result<std::vector<uint8_t>> Codec::Decode(std::span<const uint8_t> frame) const {
  if (auto r = CheckFrame(frame); !r) return std::unexpected(r.error());
  return std::vector<uint8_t>(frame.begin() + kHeaderSize, frame.end());
}

Result<void> Codec::Encode(PacketBuffer& packet) const {
  // Taken before Prepend, after which size() counts the header too.
  const size_t n = packet.size();
  if (n > MaxPayload()) return fail(fmt::format("payload too large: {}", n));
  PutU16(packet.Prepend(kHeaderSize).data(), n);
  return {};
}

Result<void> Codec::Decode(PacketBuffer& packet) const {
  if (auto r = CheckFrame(packet.data()); !r) return r;
  packet.TrimFront(kHeaderSize);
  return {};
}

Result<std::vector<uint8_t>> WrapDatagram(std::string_view target_peer_id,
                                          std::span<const uint8_t> payload) {
  if (auto r = CheckTarget(target_peer_id); !r) return std::unexpected(r.error());
  std::vector<uint8_t> out(kRelayHeaderSize + target_peer_id.size() + payload.size());
  PutRelayHeader(out.data(), target_peer_id);
  if (!payload.empty())
    std::memcpy(out.data() + kRelayHeaderSize + target_peer_id.size(), payload.data(),
                payload.size());
  return out;
}

Result<void> WrapDatagram(std::string_view target_peer_id, PacketBuffer& packet) {
  if (auto r = CheckTarget(target_peer_id); !r) return r;
  PutRelayHeader(packet.Prepend(kRelayHeaderSize + target_peer_id.size()).data(), target_peer_id);
  return {};
}

Result<RelayDatagram> ParseRelayDatagram(std::span<const uint8_t> envelope) {
  if (envelope.size() < kRelayHeaderSize) return fail("relay datagram too small");
  if (std::memcmp(envelope.data(), kRelayDatagramMagic.data(), 3) != 0)
    return fail("relay datagram magic mismatch");
  if (envelope[3] != kRelayDatagramVersion)
    return fail(fmt::format("relay datagram version {} not supported", envelope[3]));
  const size_t id_len = GetU16(envelope.data() + 4);
  if (id_len == 0) return fail("relay datagram target is empty", kErrRelayDatagramNoTarget);
  // With a 5-byte id at least 11 bytes are needed; exactly 11 is accepted and gives an empty
  // payload.
  if (envelope.size() < kRelayHeaderSize + id_len) return fail("relay datagram truncated");
  RelayDatagram d;
  // Both views point into `envelope`, so its bytes must outlive the result.
  d.target_peer_id = {reinterpret_cast<const char*>(envelope.data()) + kRelayHeaderSize, id_len};
  d.payload = envelope.subspan(kRelayHeaderSize + id_len);
  return d;
}

}  // namespace tavelo::dataplane
