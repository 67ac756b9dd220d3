// PEM text blocks (RFC 7468): decoding one block at a time as the trust-bundle helpers,
// the certificate pinner and the ACME cache read them, and encoding a block back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavelo::base {

struct PemBlock {
  std::string type;            // "CERTIFICATE", "EC PRIVATE KEY", ...
  std::vector<uint8_t> bytes;  // the decoded body
};

// Decodes the first well-formed PEM block in `data` and advances `data` past it.
// Text before the block and blocks whose body is not valid base64 are skipped, as
// readers of bundles must tolerate comments and stray text. Nothing found: nullopt.
std::optional<PemBlock> DecodePemBlock(std::string_view& data);

// One PEM block: base64 body in lines of 64 characters, no headers.
std::string EncodePemBlock(std::string_view type, const std::vector<uint8_t>& bytes);

}  // namespace tavelo::base
