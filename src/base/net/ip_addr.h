// IP address and prefix values (IPv4 or IPv6) with the parsing rules the mesh relies on:
// dotted IPv4 without leading zeros, IPv6 with at most one "::" and an optional trailing
// IPv4 part, no zones. Used by the mesh addressing helpers, the settings checks and every
// component that compares or prints addresses.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavelo::base {

class IPAddr {
 public:
  IPAddr() = default;  // the invalid address
  static IPAddr V4(std::array<uint8_t, 4> b);
  static IPAddr V6(std::array<uint8_t, 16> b);
  // Parses an IPv4 or IPv6 literal; a zone ("%eth0"), blanks or brackets make it fail.
  static std::optional<IPAddr> Parse(std::string_view text);

  bool valid() const { return bits_ != 0; }
  bool Is4() const { return bits_ == 32; }
  bool Is6() const { return bits_ == 128; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // The IPv4 address of a 4-byte address or of the IPv4-mapped IPv6 form; otherwise
  // the address unchanged.
  IPAddr Unmap() const;
  bool IsLoopback() const;  // 127.0.0.0/8, ::1, or the IPv4-mapped form of 127.0.0.0/8
  int BitLen() const { return bits_; }
  // Bytes in network order: the first 4 for IPv4, all 16 for IPv6.
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }
  std::array<uint8_t, 4> As4() const { return {bytes_[0], bytes_[1], bytes_[2], bytes_[3]}; }

  // Dotted IPv4, or the canonical compressed lower-case IPv6 text (RFC 5952; the
  // IPv4-mapped form is written ::ffff:a.b.c.d). The invalid address gives "invalid IP".
  std::string ToString() const;

  bool operator==(const IPAddr&) const = default;

 private:
  std::array<uint8_t, 16> bytes_{};
  int bits_ = 0;
};

// Hash of an address's family and bytes, for maps the packet paths read by address without
// printing it.
struct IPAddrHash {
  size_t operator()(const IPAddr& ip) const {
    uint64_t h = 1469598103934665603ull ^ uint64_t(ip.BitLen());
    for (size_t i = 0; i < size_t(ip.BitLen() / 8); ++i) {
      h ^= ip.bytes()[i];
      h *= 1099511628211ull;
    }
    return size_t(h);
  }
};

// An address with a prefix length; the address is kept masked to the prefix.
class IPPrefix {
 public:
  IPPrefix() = default;
  IPPrefix(IPAddr addr, int bits);  // masks `addr`; `bits` must be within its length
  // "address/length" with a decimal length without sign or leading zeros.
  static std::optional<IPPrefix> Parse(std::string_view text);

  const IPAddr& addr() const { return addr_; }
  int bits() const { return bits_; }
  // True when `ip` has the prefix's address family and its leading bits match. An
  // IPv4-mapped IPv6 address is not inside an IPv4 prefix; callers Unmap first when they
  // want it to be.
  bool Contains(const IPAddr& ip) const;
  std::string ToString() const;

  bool operator==(const IPPrefix&) const = default;

 private:
  IPAddr addr_;
  int bits_ = 0;
};

}  // namespace tavelo::base
