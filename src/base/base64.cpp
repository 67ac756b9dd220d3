/*
 * Encodes and decodes base64 through 24-bit groups: three bytes become four 6-bit indexes and
 * back. The string and key encoders share EncodeQuantum, which hands each character to a callback,
 * so one can append to a string and the other fill a fixed array. The URL forms convert characters
 * and padding around the standard ones.
 */
#include "base/base64.h"

#include <fmt/format.h>

namespace tavelo::base {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kNotInAlphabet = 0xFF;

// All 256 byte values have an entry, so a lookup needs the cast to uint8_t but no range check.
constexpr std::array<uint8_t, 256> kDecodeMap = [] {
  std::array<uint8_t, 256> m{};
  m.fill(kNotInAlphabet);
  for (size_t i = 0; i < kAlphabet.size(); ++i) m[uint8_t(kAlphabet[i])] = uint8_t(i);
  return m;
}();

// Writes the four characters of up to three bytes (`n` of `in`), padded with '='.
template <typename Out>
void EncodeQuantum(const uint8_t* in, size_t n, Out out) {
  // n must be 1 to 3. The single byte 0x4D gives v = 0x4D0000, indexes 19 and 16, and so "TQ==".
  uint32_t v = uint32_t(in[0]) << 16;
  if (n > 1) v |= uint32_t(in[1]) << 8;
  if (n > 2) v |= in[2];
  out(kAlphabet[v >> 18]);
  out(kAlphabet[(v >> 12) & 63]);
  out(n > 1 ? kAlphabet[(v >> 6) & 63] : '=');
  out(n > 2 ? kAlphabet[v & 63] : '=');
}

std::unexpected<Error> Illegal(size_t offset) {
  return fail(fmt::format("illegal base64 data at input byte {}", offset));
}

bool IsNewline(char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::string Base64Encode(const uint8_t* data, size_t size) {
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  for (size_t i = 0; i < size; i += 3) {
    EncodeQuantum(data + i, std::min<size_t>(3, size - i), [&](char c) { out += c; });
  }
  return out;
}

Base64Key32 Base64EncodeKey32(std::span<const uint8_t, 32> key) {
  Base64Key32 out;
  size_t o = 0;
  // Ten full groups and a last one of two bytes make 11 * 4 = 44 characters, exactly the array's
  // size.
  for (size_t i = 0; i < key.size(); i += 3) {
    EncodeQuantum(key.data() + i, std::min<size_t>(3, key.size() - i),
                  [&](char c) { out[o++] = c; });
  }
  return out;
}

std::string Base64UrlEncode(const uint8_t* data, size_t size) {
  std::string s = Base64Encode(data, size);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

Result<std::vector<uint8_t>> Base64UrlDecode(std::string_view text) {
  // A lone last character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return Illegal(text.size() - 1);
  // Mapped onto the standard form, whose decoder then checks the bits.
  std::string std_form;
  std_form.reserve(text.size() + 2);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '-') {
      std_form += '+';
    } else if (c == '_') {
      std_form += '/';
    } else if (c == '+' || c == '/' || kDecodeMap[uint8_t(c)] == kNotInAlphabet) {
      return Illegal(i);
    } else {
      std_form += c;
    }
  }
  while (std_form.size() % 4 != 0) std_form += '=';
  // The text is now a padded standard form: "-_8" has become "+/8=", which decodes to the bytes FB
  // FF.
  return Base64Decode(std_form);
}

Result<std::vector<uint8_t>> Base64Decode(std::string_view src) {
  std::vector<uint8_t> out;
  out.reserve(src.size() / 4 * 3);
  size_t si = 0;
  while (si < src.size()) {
    // One quantum of up to four characters; `len` of them were read when padding or the
    // end of the text came first.
    std::array<uint8_t, 4> q{};
    size_t len = 4;
    for (int j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;
        return Illegal(si - size_t(j));  // a short last quantum: padding is required
      }
      char in = src[si++];
      uint8_t v = kDecodeMap[uint8_t(in)];
      if (v != kNotInAlphabet) {
        q[j] = v;
        continue;
      }
      if (IsNewline(in)) {
        // Cancels the loop's increment so that the next character fills the same slot. At j = 0
        // this passes through -1, hence the signed type.
        --j;
        continue;
      }
      if (in != '=' || j < 2) return Illegal(si - 1);
      if (j == 2) {
        // "==" is expected; the first '=' is read.
        while (si < src.size() && IsNewline(src[si])) ++si;
        if (si == src.size()) return Illegal(src.size());
        // The offset is that of the first '=': "TQ=A" fails at byte 2.
        if (src[si] != '=') return Illegal(si - 1);
        ++si;
      }
      while (si < src.size() && IsNewline(src[si])) ++si;
      if (si < src.size()) return Illegal(si);  // text after the padding
      // "TWE=" stops at j = 3 and yields two bytes; "TQ==" stops at j = 2 and yields one.
      len = size_t(j);
      break;
    }
    uint32_t v = uint32_t(q[0]) << 18 | uint32_t(q[1]) << 12 | uint32_t(q[2]) << 6 | q[3];
    out.push_back(uint8_t(v >> 16));
    if (len > 2) out.push_back(uint8_t(v >> 8));
    if (len > 3) out.push_back(uint8_t(v));
  }
  return out;
}

}  // namespace tavelo::base
