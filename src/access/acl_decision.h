// The ACL verdict on one packet, and the face of the store that gives it, so the packet
// paths can be driven by a scripted verdict in tests. The verdict reads the headers the
// packet path parsed once.
#pragma once

#include <string>

#include "base/net/packet_headers.h"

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
  virtual aclDecision Evaluate(const base::ParsedPacket& packet) const = 0;
};

}  // namespace tavelo::access
