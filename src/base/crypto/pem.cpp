/*
 * Finds, decodes and writes PEM blocks as plain text work on top of the base64 helpers.
 * DecodePemBlock pairs a begin marker with the end marker of the same type, strips headers and
 * blanks, and decodes what is left. When a step fails it moves the view past that begin marker and
 * searches again, so each round shortens the view and the loop ends.
 */
#include "base/crypto/pem.h"

#include "base/base64.h"
#include "base/text.h"

namespace tavelo::base {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// The body as the decoder takes it: blanks and tabs inside are dropped (line ends are
// skipped by the decoder itself).
std::string WithoutBlanks(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (char c : body)
    if (c != ' ' && c != '\t') out += c;
  return out;
}

// The body of a block may start with "Key: value" header lines ended by a blank line.
std::string_view SkipHeaders(std::string_view body) {
  std::string_view first = body.substr(0, body.find('\n'));
  // Base64 has no colon, so one in the first line is the sign of headers.
  if (first.find(':') == std::string_view::npos) return body;
  size_t blank = body.find("\n\n");
  size_t blank_crlf = body.find("\r\n\r\n");
  if (blank == std::string_view::npos && blank_crlf == std::string_view::npos) return body;
  // The earlier of the two blank-line forms ends the headers; its length, 4 or 2 bytes, is skipped
  // as well.
  if (blank_crlf != std::string_view::npos &&
      (blank == std::string_view::npos || blank_crlf < blank))
    return body.substr(blank_crlf + 4);
  return body.substr(blank + 2);
}

}  // namespace

std::optional<PemBlock> DecodePemBlock(std::string_view& data) {
  while (true) {
    size_t begin = data.find(kBegin);
    if (begin == std::string_view::npos) {
      data = {};
      return std::nullopt;
    }
    std::string_view rest = data.substr(begin + kBegin.size());
    size_t type_end = rest.find(kDashes);
    size_t line_end = rest.find('\n');
    // The type must close on the line it starts on, or dashes from a later line would be taken for
    // its end.
    if (type_end == std::string_view::npos ||
        (line_end != std::string_view::npos && line_end < type_end)) {
      data = rest;
      continue;
    }
    std::string type(rest.substr(0, type_end));
    rest = rest.substr(type_end + kDashes.size());
    std::string end_line = std::string(kEnd) + type + std::string(kDashes);
    size_t end = rest.find(end_line);
    if (end == std::string_view::npos) {
      data = rest;
      continue;
    }
    std::string_view body = TrimSpace(SkipHeaders(TrimSpace(rest.substr(0, end))));
    std::string_view after = rest.substr(end + end_line.size());
    auto bytes = Base64Decode(WithoutBlanks(body));
    if (!bytes) {
      // The search resumes inside the failed block, not after it, so a good block that follows a
      // truncated one is still found.
      data = rest;
      continue;
    }
    data = after;
    return PemBlock{std::move(type), std::move(*bytes)};
  }
}

std::string EncodePemBlock(std::string_view type, const std::vector<uint8_t>& bytes) {
  std::string b64 = Base64Encode(bytes.data(), bytes.size());
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  // 100 base64 characters give lines of 64 and 36; empty input gives the two marker lines alone.
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out += '\n';
  }
  out += "-----END " + std::string(type) + "-----\n";
  return out;
}

}  // namespace tavelo::base
