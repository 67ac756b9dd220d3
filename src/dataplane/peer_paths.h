// PeerPaths: what the packet paths ask of the peer router about the way to a mesh address:
// which connection carries its datagrams, that a direct connection now serves it or failed,
// the traffic and unreachable events for its route statistics, and a refresh of every route
// from the hub's connections. Routing's peerRouter answers; start-up hands it to the TUN and
// receive paths when it builds them (the AF_XDP path, not built yet, will take it too). Every
// call takes the address, never its text: the paths call on every packet.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/net/ip_addr.h"

namespace tavelo::dataplane {

class QuicConnection;
class quicHub;

struct ResolvedConn {
  std::shared_ptr<QuicConnection> conn;  // none when the mesh IP has no live path
  bool is_relay = false;
  std::string peer_id;
};

class PeerPaths {
 public:
  virtual ResolvedConn ResolveConn(const base::IPAddr& mesh_ip) const = 0;
  // Takes `conn` as the direct path of `mesh_ip` when `conn_peer_id` is the peer there.
  virtual void MarkDirect(const base::IPAddr& mesh_ip, const std::shared_ptr<QuicConnection>& conn,
                          const std::string& conn_peer_id) = 0;
  virtual void MarkDirectFailed(const base::IPAddr& mesh_ip) = 0;
  virtual void RecordUnreachable(const base::IPAddr& mesh_ip, std::string_view reason) = 0;
  virtual void RecordInbound(const base::IPAddr& mesh_ip, bool is_relay, uint64_t bytes) = 0;
  virtual void RecordOutbound(const base::IPAddr& mesh_ip, bool is_relay, uint64_t bytes) = 0;
  // Rebuilds every route from the hub's direct and relay connections.
  virtual void SyncRoutes(quicHub& hub) = 0;

 protected:
  ~PeerPaths() = default;
};

}  // namespace tavelo::dataplane
