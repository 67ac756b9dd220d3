// PeerRegistry: the agent's directory of the other mesh nodes, rebuilt whole from every
// peer list the coordinator returns (peer discovery calls Update) and read by the packet
// paths on every packet (the end-to-end envelope through dataplane's E2EPeerKeys, the peer
// router and the route decisions), the heartbeat (as its `control::PeerDirectory`) and the
// exposure runtime. Update
// builds a new immutable directory aside and swaps it in whole, so the packet paths never
// wait for a rebuild; a look-up is one snapshot load and one hash read.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/net/ip_addr.h"
#include "control/heartbeat_sections.h"
#include "dataplane/seal/e2e_peer_keys.h"
#include "routing/shared_snapshot.h"

namespace tavelo::routing {

// The fields of one coordinator peer record that the registry reads.
struct PeerStatus {
  std::string ID;
  std::string MeshIP;
  std::string MeshIPv6;
  std::vector<std::string> Endpoints;
  std::string E2EPublicKey;
  std::string SelectedExitNodeID;
  std::string RouterLANExitNodeID;
  std::vector<std::string> RouterLANExitNodeIDs;
  bool Online = false;  // the coordinator's status is "online"
};

// Entries of one peer list that claimed a mesh address another entry holds.
struct MeshIPConflicts {
  size_t count = 0;
  // The first conflict: the address, the entry that keeps it and the one left out.
  std::string mesh_ip, kept_peer_id, dropped_peer_id;
};

class PeerRegistry final : public dataplane::E2EPeerKeys, public control::PeerDirectory {
 public:
  PeerRegistry() = default;
  PeerRegistry(const PeerRegistry&) = delete;
  PeerRegistry& operator=(const PeerRegistry&) = delete;

  // Replaces the whole directory with the peers of `peers`. Where entries claim the same mesh
  // address, an online entry keeps it over one that is not, else the later one; the entry
  // left out gets no part of the directory for that address.
  MeshIPConflicts Update(std::span<const PeerStatus> peers);

  std::string PublicKeyForIP(std::string_view ip) const;
  std::optional<std::vector<std::string>> EndpointsForIP(std::string_view ip) const override;
  std::string IPForID(std::string_view id) const override;
  bool IsAllowedPublicKey(std::string_view key) const;
  std::string MeshIPForPublicKey(std::string_view key) const;
  std::string MeshIPv6ForPublicKey(std::string_view key) const;
  std::vector<std::string> AllMeshIPs() const override;
  // Every mesh address registered as its own canonical text (the addresses a packet path can
  // find), as bytes, with its peer id (empty when the entry had none), from one directory.
  std::vector<std::pair<base::IPAddr, std::string>> MeshAddressIDs() const;
  // Every endpoint of every peer, one peer after another (for exposure's strict table).
  std::vector<std::string> AllEndpoints() const;
  std::string IDForIP(std::string_view ip) const;
  bool PeerUsesExitNode(std::string_view peer_ip, std::string_view node_id) const;

  // Packet-path forms of the look-ups above: by the address's bytes, never its text, and
  // without allocating (a key is assigned into the caller's string, whose capacity is reused
  // from packet to packet). An address matches the mesh address registered as its own
  // canonical text, as a look-up by that text would.
  // False (and `out` cleared) when nothing is registered.
  bool PublicKeyForIP(const base::IPAddr& ip, std::string& out) const override;
  std::string IDForIP(const base::IPAddr& ip) const;
  bool PeerUsesExitNode(const base::IPAddr& peer_ip, std::string_view node_id) const;
  // The sender's mesh addresses; false when the key is not allowed.
  bool SenderForPublicKey(std::string_view key, std::string& mesh_ip,
                          std::string& mesh_ipv6) const override;
  // Raised by every Update and by Close; never 0.
  uint64_t Generation() const override { return dir_.Generation(); }

  // Stops the registry: Update ignores its input and look-ups answer empty.
  void Close();

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <typename V>
  using Map = std::unordered_map<std::string, V, Hash, std::equal_to<>>;
  using Set = std::unordered_set<std::string, Hash, std::equal_to<>>;

  // One peer list's directory; never changed once published.
  struct Directory {
    Map<std::string> byIP;                    // mesh address -> public key
    Map<std::string> byID;                    // peer id -> mesh IPv4
    Map<std::string> byIDv6;                  // peer id -> mesh IPv6
    Map<std::string> idByIP;                  // mesh address -> peer id
    Map<std::string> byKey;                   // public key -> mesh IPv4
    Map<std::string> byKeyIPv6;               // public key -> mesh IPv6
    Map<std::vector<std::string>> endpoints;  // mesh address -> endpoints
    Set allowed;                              // keys of known peers
    Map<Set> exitByIP;  // mesh address -> node ids used as exit node or router LAN exit
    // mesh address as bytes -> its text, the key of the maps above; only addresses registered
    // as their canonical text
    std::unordered_map<base::IPAddr, std::string, base::IPAddrHash> textByAddr;
    // mesh address as bytes -> public key: the seal's look-up on every packet, in one probe
    std::unordered_map<base::IPAddr, std::string, base::IPAddrHash> keyByAddr;
  };

  // The registered text of `ip` in `d`, or none.
  static const std::string* textOf(const Directory* d, const base::IPAddr& ip);

  static std::string Lookup(const Directory* d, const Map<std::string> Directory::*m,
                            std::string_view key);

  std::mutex writeMu_;   // orders Update and Close; never taken by a look-up
  bool closed_ = false;  // guarded by writeMu_
  // The current directory; null once closed.
  sharedSnapshot<Directory> dir_{std::make_shared<const Directory>()};
};

}  // namespace tavelo::routing
