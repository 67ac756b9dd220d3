/*
 * Text helpers that work on bytes, with UTF-8 decoded only where white space or case folding needs
 * it. TrimSpace, FoldLower and EqualFoldASCII step through DecodeRune, whose length is at least 1,
 * so their loops advance on malformed input too. The trimming, splitting and capping functions
 * return views into the caller's text, which must outlive them; the others build new strings or
 * plain values.
 */
#include "base/text.h"

#include <cstdint>
#include <cstring>

namespace tavelo::base {
namespace {

// Decodes one UTF-8 rune at s[i]; returns the rune and its length (invalid bytes give
// U+FFFD with length 1).
std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](size_t k) {
    return i + k < s.size() && (static_cast<uint8_t>(s[i + k]) & 0xC0) == 0x80;
  };
  auto at = [&](size_t k) { return static_cast<char32_t>(static_cast<uint8_t>(s[i + k]) & 0x3F); };
  // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2. For
  // example, C3 A9 gives 3 << 6 | 0x29 = U+00E9.
  if (b0 >= 0xC2 && b0 < 0xE0 && cont(1)) return {((b0 & 0x1F) << 6) | at(1), 2};
  if (b0 >= 0xE0 && b0 < 0xF0 && cont(1) && cont(2)) {
    char32_t r = ((b0 & 0x0F) << 12) | (at(1) << 6) | at(2);
    // Overlong forms and surrogates fall through to the invalid case: E0 80 80 would decode to 0,
    // so only its first byte is consumed, as U+FFFD.
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
  }
  if (b0 >= 0xF0 && b0 < 0xF5 && cont(1) && cont(2) && cont(3)) {
    char32_t r = ((b0 & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
    if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
  }
  return {0xFFFD, 1};
}

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Length of the white-space rune that ends at s[end-1], or 0.
size_t TrailingSpaceLen(std::string_view s, size_t end) {
  size_t start = end;
  // Step back over continuation bytes to the rune's first byte (white space is at most
  // three bytes long).
  while (start > 0 && end - start < 3) {
    --start;
    if ((static_cast<uint8_t>(s[start]) & 0xC0) != 0x80) break;
  }
  // The rune must end exactly at `end`. E3 80 80 decodes to U+3000 with length 3, while 'a'
  // followed by a stray 80 decodes to length 1, misses `end` and gives 0.
  auto [r, n] = DecodeRune(s, start);
  return (start + n == end && IsUnicodeSpace(r)) ? n : 0;
}

}  // namespace

// Strips repeatedly and without pairing, so "[[::1]" becomes "::1". Unless `which` is kAny, a
// leading ']' or a trailing '[' stays.
std::string_view TrimBrackets(std::string_view s, BracketTrim which) {
  const bool any = which == BracketTrim::kAny;
  while (!s.empty() && (s.front() == '[' || (any && s.front() == ']'))) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ']' || (any && s.back() == '['))) s.remove_suffix(1);
  return s;
}

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    auto [r, n] = DecodeRune(s, b);
    if (!IsUnicodeSpace(r)) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    size_t n = TrailingSpaceLen(s, e);
    if (n == 0) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

std::string FoldLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    // U+212A and U+0130 shrink to one ASCII letter, so the result can be shorter than the input.
    if (r == 0x212A && n == 3) {
      out += 'k';
    } else if (r == 0x130 && n == 2) {
      out += 'i';
    } else if (n == 1 && s[i] >= 'A' && s[i] <= 'Z') {
      out += static_cast<char>(s[i] - 'A' + 'a');
    } else {
      // Copies the source bytes rather than the decoded rune, so invalid bytes pass through
      // unchanged and other non-ASCII letters keep their case.
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

bool EqualFoldASCII(std::string_view s, std::string_view ascii_pattern) {
  size_t i = 0, j = 0;
  // `i` moves by the rune's byte length and `j` by one character, so a three-byte KELVIN SIGN can
  // match a single 'k'.
  for (; i < s.size() && j < ascii_pattern.size(); ++j) {
    auto [r, n] = DecodeRune(s, i);
    i += n;
    char want = ascii_pattern[j];
    if (want >= 'A' && want <= 'Z') want = static_cast<char>(want - 'A' + 'a');
    char32_t got = r;
    if (got >= 'A' && got <= 'Z') got = got - 'A' + 'a';
    if (got == 0x212A) got = 'k';  // KELVIN SIGN folds with k
    if (got == 0x17F) got = 's';   // LATIN SMALL LETTER LONG S folds with s
    if (got != static_cast<char32_t>(static_cast<unsigned char>(want))) return false;
  }
  // Both sides must be used up; otherwise a mere prefix would count as equal.
  return i == s.size() && j == ascii_pattern.size();
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string HexEncode(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PercentDecode(std::string_view s, PlusAs plus) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plus == PlusAs::kSpace) {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must be present: in "%4" i + 2 equals the size, and the whole decode fails
      // rather than keeping a partial result.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2B" gives 2 << 4 | 11 = 0x2B, a literal '+' that kSpace leaves alone because the loop
      // has already passed it.
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string ErrnoText(int err) { return std::strerror(err); }

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Empty parts are kept: with ',' the text "a,,b" gives three parts, and empty text gives one empty
// part.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// Length is not limited, so a number that passes may still overflow an integer type.
bool IsASCIIDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Looks at the first byte to be dropped: for 'a' C3 A9 capped at 2 that is A9, a continuation
// byte, so the cut moves back to 1 and leaves "a".
std::string_view CapText(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t end = max_bytes;
  // Step back over continuation bytes to the lead byte of the cut character.
  while (end > 0 && (static_cast<uint8_t>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace tavelo::base
