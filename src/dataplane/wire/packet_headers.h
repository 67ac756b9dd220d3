// The packet header helpers live in base/net, below the ACL store that reads them too; the
// data plane keeps using them under its own names.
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
