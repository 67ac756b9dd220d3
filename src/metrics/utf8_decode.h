// Strict UTF-8 decoding of one character, shared by the label sanitiser and name quoting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavelo::metrics {

struct DecodedRune {
  char32_t rune;      // meaningless when !valid
  std::size_t width;  // bytes consumed; 1 for an invalid byte
  bool valid;
};

// Decodes the character starting at s[i] (i < s.size()). Overlong forms, surrogates and
// values above U+10FFFF are invalid, as is a truncated sequence.
inline DecodedRune DecodeRune(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  char32_t r, min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, r = b0 & 0x07, min = 0x10000;
  } else {
    return {0, 1, false};
  }
  if (s.size() - i <= need) return {0, 1, false};
  for (std::size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0, 1, false};
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0, 1, false};
  return {r, need + 1, true};
}

}  // namespace tavelo::metrics
