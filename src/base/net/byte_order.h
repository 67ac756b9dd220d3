// Big-endian (network order) fields read from and written to packet bytes, for the code
// that edits headers in place.
#pragma once

#include <cstdint>

namespace tavelo::base {

inline uint16_t LoadBE16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t LoadBE32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void StoreBE16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void StoreBE32(uint8_t* p, uint32_t v) {
  StoreBE16(p, uint16_t(v >> 16));
  StoreBE16(p + 2, uint16_t(v));
}

}  // namespace tavelo::base
