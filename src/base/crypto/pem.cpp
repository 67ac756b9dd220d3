#include "base/crypto/pem.h"

#include <array>

namespace tavelo::base {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The body of a block may start with "Key: value" header lines ended by a blank line.
std::string_view SkipHeaders(std::string_view body) {
  std::string_view first = body.substr(0, body.find('\n'));
  if (first.find(':') == std::string_view::npos) return body;
  size_t blank = body.find("\n\n");
  size_t blank_crlf = body.find("\r\n\r\n");
  if (blank == std::string_view::npos && blank_crlf == std::string_view::npos) return body;
  if (blank_crlf != std::string_view::npos &&
      (blank == std::string_view::npos || blank_crlf < blank))
    return body.substr(blank_crlf + 4);
  return body.substr(blank + 2);
}

}  // namespace

std::string Base64Encode(const uint8_t* data, size_t size) {
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size - i == 1) {
    uint32_t v = uint32_t(data[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (size - i == 2) {
    uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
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

std::optional<std::vector<uint8_t>> Base64Decode(std::string_view text) {
  std::array<int8_t, 256> rev;
  rev.fill(-1);
  for (size_t i = 0; i < kAlphabet.size(); ++i) rev[uint8_t(kAlphabet[i])] = int8_t(i);
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  size_t symbols = 0, padding = 0;
  for (char c : text) {
    if (IsSpace(c)) continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    if (padding > 0 || rev[uint8_t(c)] < 0) return std::nullopt;
    acc = (acc << 6) | uint32_t(rev[uint8_t(c)]);
    bits += 6;
    ++symbols;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(uint8_t(acc >> bits));
    }
  }
  if ((symbols + padding) % 4 != 0 || padding > 2 || symbols % 4 == 1) return std::nullopt;
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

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
    auto bytes = Base64Decode(body);
    if (!bytes) {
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
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out += '\n';
  }
  out += "-----END " + std::string(type) + "-----\n";
  return out;
}

}  // namespace tavelo::base
