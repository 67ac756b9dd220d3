/*
 * Parses, compares and prints addresses held as 16 bytes in network order plus a bit length of 32,
 * 128 or 0 for the invalid address. Parsing looks for the first dot or colon to choose the IPv4 or
 * IPv6 reader, and the IPv6 reader calls the IPv4 one for a dotted tail. A prefix is masked when
 * it is built, which lets the containment test mask only the other address. IPv4-mapped IPv6
 * addresses stay IPv6 until Unmap is called.
 */
#include "base/net/ip_addr.h"

#include <fmt/format.h>

#include <charconv>
#include <cstring>

namespace tavelo::base {
namespace {

// Parses exactly four dotted decimal fields (0-255, no leading zeros) into out.
bool ParseIPv4Fields(std::string_view s, uint8_t* out) {
  int fields = 0;
  int val = 0;
  int digits = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      // A second digit after a lone 0 fails, so "0" passes and "01" does not.
      if (digits == 1 && val == 0) return false;  // leading zero
      val = val * 10 + (c - '0');
      ++digits;
      // Checked at each digit, so a long run of digits cannot overflow val.
      if (val > 255) return false;
    } else if (c == '.') {
      // Rejects an empty field ("1..2") and a third dot too many: the fourth field is stored after
      // the loop.
      if (digits == 0 || fields == 3) return false;
      out[fields++] = static_cast<uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return false;
    }
  }
  if (digits == 0 || fields != 3) return false;
  out[3] = static_cast<uint8_t>(val);
  return true;
}

// Writes groups from the left and notes in `ellipsis` the byte offset where "::" stood (-1 for
// none); the gap is opened at the end, once the number of bytes written is known.
std::optional<std::array<uint8_t, 16>> ParseIPv6(std::string_view s) {
  std::array<uint8_t, 16> ip{};
  int ellipsis = -1;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    // A leading "::" is taken here because the loop expects each group to start with a digit.
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return ip;
  }
  int i = 0;
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      char c = s[off];
      int d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        break;
      if (off > 3) return std::nullopt;  // more than 4 digits in a group
      acc = (acc << 4) + static_cast<uint32_t>(d);
    }
    if (off == 0) return std::nullopt;
    if (off < s.size() && s[off] == '.') {
      // A trailing IPv4 part replaces the last two groups.
      if ((ellipsis < 0 && i != 12) || i + 4 > 16) return std::nullopt;
      // Nothing has been removed from `s` for this group yet, so the IPv4 reader sees its first
      // field whole, although the loop above has already read those digits as hex.
      if (!ParseIPv4Fields(s, &ip[i])) return std::nullopt;
      s = {};
      i += 4;
      break;
    }
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    // Also refuses a single colon at the end, as in "1:2:"; a text ending in "::" leaves the loop
    // further down.
    if (s[0] != ':' || s.size() == 1) return std::nullopt;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  // Text left over after 16 bytes means too many groups.
  if (!s.empty()) return std::nullopt;
  if (i < 16) {
    if (ellipsis < 0) return std::nullopt;
    int n = 16 - i;
    // Moves the bytes after the "::" to the end, last byte first because source and target may
    // overlap. For "1::2", i is 4, ellipsis 2 and n 12: bytes 2-3 go to 14-15, then 2-13 are
    // zeroed.
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    for (int j = ellipsis; j < ellipsis + n; ++j) ip[j] = 0;
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return ip;
}

constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

IPAddr IPAddr::V4(std::array<uint8_t, 4> b) {
  IPAddr a;
  // The other 12 bytes stay zero, which the defaulted comparison relies on as it compares all 16.
  for (int i = 0; i < 4; ++i) a.bytes_[i] = b[i];
  a.bits_ = 32;
  return a;
}

IPAddr IPAddr::V6(std::array<uint8_t, 16> b) {
  IPAddr a;
  a.bytes_ = b;
  a.bits_ = 128;
  return a;
}

std::optional<IPAddr> IPAddr::Parse(std::string_view text) {
  for (char c : text) {
    if (c == '.') {
      std::array<uint8_t, 4> b{};
      if (!ParseIPv4Fields(text, b.data())) return std::nullopt;
      return V4(b);
    }
    if (c == ':') {
      auto b = ParseIPv6(text);
      if (!b) return std::nullopt;
      return V6(*b);
    }
    if (c == '%') return std::nullopt;
  }
  return std::nullopt;
}

bool IPAddr::Is4In6() const {
  if (!Is6()) return false;
  for (size_t i = 0; i < kV4InV6Prefix.size(); ++i)
    if (bytes_[i] != kV4InV6Prefix[i]) return false;
  return true;
}

IPAddr IPAddr::Unmap() const {
  if (Is4In6()) return V4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
  return *this;
}

bool IPAddr::IsLoopback() const {
  IPAddr u = Unmap();
  if (u.Is4()) return u.bytes_[0] == 127;
  if (!u.Is6()) return false;
  for (int i = 0; i < 15; ++i)
    if (u.bytes_[i] != 0) return false;
  return u.bytes_[15] == 1;
}

std::string IPAddr::ToString() const {
  if (Is4()) {
    // Written by hand: the packet paths print addresses often, and fmt's parsing of the
    // format text costs more than the printing.
    char buf[16];
    size_t n = 0;
    for (int i = 0; i < 4; ++i) {
      if (i) buf[n++] = '.';
      // An octet takes at most 3 digits, so the text fits in 15 characters.
      n = static_cast<size_t>(std::to_chars(buf + n, buf + n + 3, bytes_[i]).ptr - buf);
    }
    return std::string(buf, n);
  }
  if (!Is6()) return "invalid IP";
  if (Is4In6())
    return fmt::format("::ffff:{}.{}.{}.{}", bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
  // The longest run of two or more zero groups (the first of equal runs) becomes "::".
  int best_start = -1, best_len = 0;
  // A single zero group is never shortened. In 2001:db8:0:0:0:0:0:5 the run starts at group 2 with
  // length 5, giving "2001:db8::5".
  for (int g = 0; g < 8;) {
    if (bytes_[2 * g] == 0 && bytes_[2 * g + 1] == 0) {
      int start = g;
      while (g < 8 && bytes_[2 * g] == 0 && bytes_[2 * g + 1] == 0) ++g;
      if (g - start > best_len && g - start >= 2) {
        best_start = start;
        best_len = g - start;
      }
    } else {
      ++g;
    }
  }
  std::string out;
  for (int g = 0; g < 8; ++g) {
    if (g == best_start) {
      out += "::";
      // One less than the run, as the loop's own increment steps over its last group.
      g += best_len - 1;
      continue;
    }
    // After "::" the separator is already there.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", (bytes_[2 * g] << 8) | bytes_[2 * g + 1]);
  }
  return out;
}

IPPrefix::IPPrefix(IPAddr addr, int bits) : bits_(bits) {
  auto b = addr.bytes();
  int len = addr.BitLen() / 8;
  for (int i = 0; i < len; ++i) {
    int keep = bits - i * 8;
    if (keep >= 8) continue;
    b[i] = keep <= 0 ? 0 : static_cast<uint8_t>(b[i] & (0xFF << (8 - keep)));
  }
  addr_ = addr.Is4() ? IPAddr::V4({b[0], b[1], b[2], b[3]}) : IPAddr::V6(b);
}

std::optional<IPPrefix> IPPrefix::Parse(std::string_view text) {
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = IPAddr::Parse(text.substr(0, slash));
  std::string_view len = text.substr(slash + 1);
  // At most three digits, so the sum below stays under 1000; "/0" is accepted and "/08" is not.
  if (!addr || len.empty() || len.size() > 3 || (len.size() > 1 && len[0] == '0'))
    return std::nullopt;
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits > addr->BitLen()) return std::nullopt;
  return IPPrefix(*addr, bits);
}

bool IPPrefix::Contains(const IPAddr& ip) const {
  // The validity test is needed because a default prefix and an invalid address both have length 0
  // and would otherwise match.
  if (!addr_.valid() || ip.BitLen() != addr_.BitLen()) return false;
  // addr_ is masked already: compare the whole bytes, then the leading bits of the next.
  const auto& want = addr_.bytes();
  const auto& got = ip.bytes();
  const int whole = bits_ / 8, rest = bits_ % 8;
  if (std::memcmp(want.data(), got.data(), size_t(whole)) != 0) return false;
  // Needed for full-length prefixes too: at /128 `whole` is 16, one past the last byte.
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (got[whole] & mask) == want[whole];
}

std::string IPPrefix::ToString() const { return fmt::format("{}/{}", addr_.ToString(), bits_); }

}  // namespace tavelo::base
