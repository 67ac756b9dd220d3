// GoQuote and the printable-rune test behind it.
#include "base/json/gofmt.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "base/json/go_utf8.h"

namespace tavelo::base {
namespace {

// Renders text as a Go-quoted string, rune by rune. GoQuote decodes a rune from the front of its
// view, picks an escape or the original bytes, and drops what it consumed until nothing is left.
// GoIsPrint decides which runes stay as they are, using a direct test up to 0xFF and a range table
// above.
struct RuneRange {
  char32_t lo, hi;
};

constexpr RuneRange kPrintRanges[] = {
#include "base/json/go_print_ranges.inc"
};

constexpr char kLowerHex[] = "0123456789abcdef";

// Goes from the highest of the `digits` nibbles down, so leading zeros are kept: 0x7F with two
// digits gives 7f, with four 007f.
void AppendHex(std::string& out, char32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(v >> shift) & 0xF];
}

}  // namespace

bool GoIsPrint(char32_t r) {
  if (r <= 0xFF) return (r >= 0x20 && r <= 0x7E) || (r >= 0xA1 && r != 0xAD);
  // Finds the first range starting above `r`; the range before it is the sole candidate, which
  // requires a table sorted by `lo` without overlaps.
  const auto* it = std::upper_bound(std::begin(kPrintRanges), std::end(kPrintRanges), r,
                                    [](char32_t v, const RuneRange& g) { return v < g.lo; });
  return it != std::begin(kPrintRanges) && r <= std::prev(it)->hi;
}

std::string GoQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    const auto [r, size] = DecodeRune(s);
    // A genuine U+FFFD takes three bytes, so size 1 marks an undecodable byte.
    if (r == kRuneError && size == 1) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (GoIsPrint(r)) {
      out.append(s.substr(0, size));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
    s.remove_prefix(size);
  }
  out += '"';
  return out;
}

}  // namespace tavelo::base
