// The DNS message codec of the mesh DNS server: reads a query's header and first question
// (everything else in a query is ignored) and builds the server's own replies: the header,
// the question echoed, and A, AAAA or CNAME answers, with name compression. Called by the
// decision in magic_dns_state and by the transports for the REFUSED reply.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/net/ip_addr.h"
#include "base/result.h"

namespace tavelo::dns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeCNAME = 5;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kClassIN = 1;

inline constexpr uint8_t kRcodeNoError = 0;
inline constexpr uint8_t kRcodeNXDomain = 3;
inline constexpr uint8_t kRcodeNotImp = 4;
inline constexpr uint8_t kRcodeRefused = 5;

// The 12-byte header.
struct DNSHeader {
  uint16_t id = 0;
  uint16_t flags = 0;
  uint16_t qdcount = 0, ancount = 0, nscount = 0, arcount = 0;
  bool response() const { return flags & 0x8000; }
  uint8_t opcode() const { return (flags >> 11) & 0xF; }
  bool recursion_desired() const { return flags & 0x0100; }
};

// The first question; `name` is the text form: the labels as sent (letter case kept) each
// followed by ".", or "." for the root.
struct DNSQuestion {
  std::string name;
  uint16_t type = 0;
  uint16_t cls = 0;
};

// Fails on fewer than 12 bytes.
Result<DNSHeader> ParseDNSHeader(std::span<const uint8_t> msg);
// The first question after the header; fails when the header counts none, on a truncated or
// malformed name (a pointer loop, a reserved label type, over 255 bytes) or missing fields.
Result<DNSQuestion> ParseFirstQuestion(std::span<const uint8_t> msg);

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Builds one reply: the header from the query's (ID and RD kept; QR, AA, RA set; OPCODE,
// TC, AD, CD cleared), the question, then answers. Names are written compressed.
class DNSReplyBuilder {
 public:
  DNSReplyBuilder(const DNSHeader& query, uint8_t rcode);
  // Every name must be in text form ending in "." and outlive the builder (compression
  // points back at names already written); a label over 63 bytes, an empty label or a name
  // over 255 bytes fails.
  Result<> Question(const DNSQuestion& q);
  Result<> AnswerA(std::string_view owner, uint32_t ttl, std::array<uint8_t, 4> addr);
  Result<> AnswerAAAA(std::string_view owner, uint32_t ttl, const std::array<uint8_t, 16>& addr);
  Result<> AnswerCNAME(std::string_view owner, uint32_t ttl, std::string_view target);
  std::string Finish() &&;

 private:
  Result<> Name(std::string_view name);
  Result<> ResourceHeader(std::string_view owner, uint16_t type, uint32_t ttl);
  void U16(uint16_t v);
  void U32(uint32_t v);

  std::string out_;
  uint16_t answers_ = 0;
  // name suffix (as written) -> offset of its first label, for compression pointers
  std::vector<std::pair<std::string_view, uint16_t>> suffixes_;
};

// The reply for one question: `rcode`, and when it is NOERROR and `addr` is given one A or
// AAAA answer owned by the question name (a family that does not fit the type adds none).
Result<std::string> buildDNSResponse(const DNSHeader& h, const DNSQuestion& q, uint8_t rcode,
                                     const std::optional<base::IPAddr>& addr, uint32_t ttl);
// REFUSED for the query's first question; fails when the query cannot be parsed.
Result<std::string> buildDNSResponseHeaderRefused(std::span<const uint8_t> query);
// NOTIMP with the query's opcode echoed, and its first question when one can be read;
// fails only on a message shorter than a header.
Result<std::string> buildDNSResponseNotImplemented(std::span<const uint8_t> query);

// Adds one A or AAAA answer when `addr` fits `qtype`; returns whether one was added.
Result<bool> appendZoneAddressAnswer(DNSReplyBuilder& b, std::string_view owner, uint16_t qtype,
                                     const base::IPAddr& addr, uint32_t ttl);

}  // namespace tavelo::dns
