/*
 * Turns setting texts into integers, booleans and durations, and durations back into text. Both
 * integer parsers share one path that strips the sign, reads unsigned digits and then applies the
 * 32-bit limits; base 0 turns on prefixes and underscores, base 10 leaves them off. Syntax and
 * range errors stay apart as NumErr until the public functions word them. Durations are summed as
 * unsigned nanoseconds and get their sign last.
 */
#include "core/config/value_parse.h"

#include <limits>

#include "base/json/gofmt.h"

namespace tavelo::core {
namespace {

enum class NumErr { kNone, kSyntax, kRange };

// Lowers ASCII letters and leaves digits alone. Other characters may change, but none of them
// becomes a letter, so comparing the result with letters is sound.
char Lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only separate digits, or follow a base prefix.
bool UnderscoreOK(std::string_view s) {
  // saw is the kind of the last character: '^' at the start, '0' for a digit or prefix, '_' for an
  // underscore, '!' for others. "0x_1f" passes because the prefix counts as a digit; "1__2" and
  // "1_" fail.
  char saw = '^';
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Unsigned digits of `s` in `base` (0 picks the base from a prefix), within `max`.
NumErr ParseUnsigned(std::string_view s, int base, uint64_t max, uint64_t& out) {
  if (s.empty()) return NumErr::kSyntax;
  const bool base0 = base == 0;
  const std::string_view s0 = s;
  if (base0) {
    base = 10;
    if (s[0] == '0') {
      // At least one character must follow the prefix. A bare "0x" falls to the octal branch,
      // where 'x' counts as digit 33 and is a syntax error.
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        // "017" gives 15. A lone "0" leaves nothing to read, so n stays 0 and the parse succeeds.
        s.remove_prefix(1);
      }
    }
  }
  // The smallest n whose product with base no longer fits 64 bits. It is compared before the
  // multiplication, as a wrapped product could look valid.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(base) + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    int d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return NumErr::kSyntax;
    }
    // The scan stops at the first error, so "99999999999x" is out of range, not bad syntax.
    if (d >= base) return NumErr::kSyntax;
    if (n >= cutoff) return NumErr::kRange;
    n *= static_cast<uint64_t>(base);
    uint64_t n1 = n + static_cast<uint64_t>(d);
    if (n1 < n || n1 > max) return NumErr::kRange;
    n = n1;
  }
  // Needs s0, the text with its prefix, because an underscore may directly follow the prefix.
  if (underscores && !UnderscoreOK(s0)) return NumErr::kSyntax;
  out = n;
  return NumErr::kNone;
}

NumErr ParseSigned32(std::string_view s, int base, int32_t& out) {
  if (s.empty()) return NumErr::kSyntax;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  uint64_t un = 0;
  // A second sign, as in "+-5", is refused here as a syntax error.
  NumErr e = ParseUnsigned(s, base, 0xFFFFFFFFull, un);
  if (e == NumErr::kSyntax) return e;
  if (e == NumErr::kRange) return NumErr::kRange;
  // The negative side reaches one further: -2147483648 passes, 2147483648 is out of range.
  const uint64_t cutoff = 1ull << 31;
  if (!neg && un >= cutoff) return NumErr::kRange;
  if (neg && un > cutoff) return NumErr::kRange;
  // Negates in 64 bits, since the magnitude 2147483648 does not fit int32_t.
  out = neg ? static_cast<int32_t>(-static_cast<int64_t>(un)) : static_cast<int32_t>(un);
  return NumErr::kNone;
}

std::string NumErrorText(std::string_view func, std::string_view s, NumErr e) {
  return "strconv." + std::string(func) + ": parsing " + base::GoQuote(s) + ": " +
         (e == NumErr::kRange ? "value out of range" : "invalid syntax");
}

// The quoting of duration texts in their error messages: bytes outside printable ASCII
// are written as \xHH.
std::string DurationQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // Works on bytes, so a two-byte "µ" is written as \xc2\xb5.
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

Result<int32_t> ParseFlagInt(std::string_view s) {
  int32_t v = 0;
  // Base 0 makes "010" 8 and "0x10" 16.
  switch (ParseSigned32(s, 0, v)) {
    case NumErr::kNone:
      return v;
    case NumErr::kRange:
      return fail("value out of range");
    case NumErr::kSyntax:
      break;
  }
  return fail("parse error");
}

Result<int32_t> ParseDecimalInt(std::string_view s) {
  int32_t v = 0;
  // Base 10 makes "010" 10 and refuses "0x10" and "1_0".
  NumErr e = ParseSigned32(s, 10, v);
  if (e != NumErr::kNone) return fail(NumErrorText("Atoi", s, e));
  return v;
}

Result<bool> ParseBoolWord(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return false;
  return fail(NumErrorText("ParseBool", s, NumErr::kSyntax));
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  // The magnitude of the lowest int64_t, one more than the highest positive value.
  constexpr uint64_t kLimit = 1ull << 63;
  auto invalid = [&] { return fail("time: invalid duration " + DurationQuote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Comes after the sign is removed, so "-0" passes too; "00" does not match and fails for its
  // missing unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Whole part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Tested before multiplying, so v * 10 cannot wrap.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits beyond 63 bits of precision are skipped.
    uint64_t f = 0;
    // Grows with each digit kept in f: ".25" gives f = 25 and scale = 100.
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Digits past the precision limit are still walked over, so that they are removed from s
        // before the unit is read.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Digits on one side of the point are enough: "5.s" and ".5s" pass, ".s" fails.
    if (!pre && !post) return invalid();
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return fail("time: missing unit in duration " + DurationQuote(orig));
    std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    // Microseconds may be written "us" or with either Unicode mu, U+00B5 or U+03BC, in UTF-8.
    uint64_t unit;
    if (unit_text == "ns")
      unit = 1;
    else if (unit_text == "us" || unit_text == "\xC2\xB5s" || unit_text == "\xCE\xBCs")
      unit = 1000;
    else if (unit_text == "ms")
      unit = 1000000;
    else if (unit_text == "s")
      unit = 1000000000;
    else if (unit_text == "m")
      unit = 60ull * 1000000000;
    else if (unit_text == "h")
      unit = 3600ull * 1000000000;
    else
      return fail("time: unknown unit " + DurationQuote(unit_text) + " in duration " +
                  DurationQuote(orig));
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h", f = 5 and scale = 10 add 1800000000000 ns to the 3600000000000 of the whole
      // part. The cast drops any part of a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    d += v;
    if (d > kLimit) return invalid();
  }
  // Negating as unsigned lets d = 2^63 become the lowest int64_t; the positive case below must
  // refuse that value.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - d));
  if (d > kLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

std::string FormatDuration(std::chrono::nanoseconds dur) {
  // Filled from the end, with w at the first used character, so each part is written in reverse
  // order. The longest text, "-2562047h47m16.854775808s", takes 25 characters.
  char buf[32];
  int w = sizeof(buf);
  auto u = static_cast<uint64_t>(dur.count());
  const bool neg = dur.count() < 0;
  if (neg) u = 0 - u;
  // Writes v/10^prec's fraction digits without trailing zeros; returns v/10^prec.
  auto frac = [&](uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      auto digit = static_cast<char>(v % 10);
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  auto integer = [&](uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };
  if (u < 1000000000ull) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000ull) {
      buf[--w] = 'n';
    } else if (u < 1000000ull) {
      prec = 3;
      // The two UTF-8 bytes of "µ", last one first because the buffer fills backwards.
      buf[--w] = '\xB5';
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = frac(u, prec);
    integer(u);
  } else {
    buf[--w] = 's';
    u = frac(u, 9);
    // Smaller units are written even when zero once a larger one follows, so 24 hours reads
    // "24h0m0s".
    integer(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      integer(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        integer(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - static_cast<size_t>(w));
}

}  // namespace tavelo::core
