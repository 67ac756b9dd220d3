// E2EPeerKeys: the two look-ups the end-to-end envelope makes of the peer directory on every
// packet: the key that seals for a mesh address, and the mesh addresses of a sender key that
// is allowed. Routing's PeerRegistry answers. Both assign into the caller's strings, whose
// capacity is reused from packet to packet; the address is looked up as bytes, never printed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/net/ip_addr.h"

namespace tavelo::dataplane {

class E2EPeerKeys {
 public:
  // The public key (standard base64 text) registered for `ip`; false (and `out` cleared)
  // when none is.
  virtual bool PublicKeyForIP(const base::IPAddr& ip, std::string& out) const = 0;
  // The sender's mesh addresses; false when the key is not allowed.
  virtual bool SenderForPublicKey(std::string_view key, std::string& mesh_ip,
                                  std::string& mesh_ipv6) const = 0;
  // Changes whenever an answer above may have: a path may keep an answer as long as this
  // stays the same. 0: answers are never kept.
  virtual uint64_t Generation() const { return 0; }

 protected:
  ~E2EPeerKeys() = default;
};

}  // namespace tavelo::dataplane
