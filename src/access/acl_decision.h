// The ACL verdict on one packet, and the face of the store that gives it, so the packet
// paths can be driven by a scripted verdict in tests.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tavelo::access {

struct aclDecision {
  bool Allowed = false;
  std::string PolicyID;
  std::string ContextID;
  std::string RuleAction;
  bool Matched = false;
};

class PacketVerdicts {
 public:
  virtual ~PacketVerdicts() = default;
  virtual aclDecision Evaluate(std::span<const uint8_t> packet) const = 0;
};

}  // namespace tavelo::access
