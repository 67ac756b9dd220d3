// DNS messages as an independent implementation (ldns) reads and builds them, so the tests
// never check the agent's codec with itself. The only place the tests see ldns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavelo::testing {

struct QuerySpec {
  std::string name;
  uint16_t type = 1;
  uint16_t cls = 1;
  uint16_t id = 0x1234;
  bool rd = true;
  uint8_t opcode = 0;
  bool qr = false;
};

// The query's wire form, built by ldns.
std::string BuildQuery(const QuerySpec& q);

struct ViewRecord {
  std::string owner;  // as ldns prints it, with the trailing "."
  uint16_t type = 0;
  uint16_t cls = 0;
  uint32_t ttl = 0;
  std::string rdata;  // as ldns prints it
};

struct MessageView {
  uint16_t id = 0;
  bool qr = false, aa = false, tc = false, rd = false, ra = false, ad = false, cd = false;
  uint8_t opcode = 0, rcode = 0;
  std::vector<ViewRecord> question, answer, authority, additional;
};

// None when ldns cannot parse the bytes.
std::optional<MessageView> ParseMessage(const std::string& wire);

}  // namespace tavelo::testing
