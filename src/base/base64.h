// Base64 (RFC 4648) as the agent exchanges it: standard with padding for keys and PEM
// bodies, the unpadded URL-safe form of JOSE, and a 32-byte key form that allocates
// nothing for the packet path. The decoder follows the standard padded rules that peers
// and the coordinator use, with their error texts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tavelo::base {

// Standard alphabet ("A-Z a-z 0-9 + /") with "=" padding.
std::string Base64Encode(const uint8_t* data, size_t size);

// The 44 characters of a 32-byte key in the standard form, written in place: the packet
// path names a sender by its key text once per packet.
using Base64Key32 = std::array<char, 44>;
Base64Key32 Base64EncodeKey32(std::span<const uint8_t, 32> key);

// URL-safe alphabet ("-" and "_"), no padding.
std::string Base64UrlEncode(const uint8_t* data, size_t size);
inline std::string Base64UrlEncode(std::string_view s) {
  return Base64UrlEncode(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Standard padded base64. Line feeds and carriage returns anywhere are skipped; any other
// byte outside the alphabet, missing or misplaced padding, or text after the padding fails
// with "illegal base64 data at input byte <offset>". Bits left over in the last character
// are ignored.
Result<std::vector<uint8_t>> Base64Decode(std::string_view text);

// Unpadded URL-safe base64 (JOSE, DNS-over-HTTP's "dns" parameter). Padding, the standard
// alphabet's "+" and "/", line breaks and any other byte outside the URL alphabet fail, as
// does a length that leaves a lone last character.
Result<std::vector<uint8_t>> Base64UrlDecode(std::string_view text);

}  // namespace tavelo::base
