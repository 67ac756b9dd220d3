// The packet header helpers live in base (the ACL and the flow reports below dataplane read
// them too); the packet paths use them under these names.
#pragma once

#include "base/net/packet_headers.h"

namespace tavelo::dataplane {

using base::destinationIP;
using base::extractSourceIP;
using base::PacketSummary;
using base::parseIPv4Packet;
using base::parseIPv6Packet;
using base::parseObservationPacket;
using base::protocolName;

}  // namespace tavelo::dataplane
