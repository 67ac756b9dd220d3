/*
 * Turns a peer list into hash maps that answer look-ups by mesh address, peer id and public key.
 * Update goes over the list twice, first to settle which entry holds each address, then to fill
 * the maps, and publishes the result through dir_. A look-up takes one snapshot from dir_ and
 * reads only that, so its answer comes from a single list. After Close the snapshot is null and
 * look-ups take their empty path.
 */
#include "routing/peer_registry.h"

#include "base/text.h"

namespace tavelo::routing {

MeshIPConflicts PeerRegistry::Update(std::span<const PeerStatus> peers) {
  // Built aside and published whole: a peer missing from the list disappears entirely, and a
  // reader sees the previous directory or this one, never a mix.
  auto d = std::make_shared<Directory>();
  const size_t n = peers.size();
  // The maps keyed by address get twice the room because a peer can register an IPv4 and an IPv6
  // address: 500 peers reserve 1000 places. Those keyed by id or public key hold at most one entry
  // per peer.
  for (auto* m : {&d->byIP, &d->idByIP}) m->reserve(2 * n);
  for (auto* m : {&d->byID, &d->byIDv6, &d->byKey, &d->byKeyIPv6}) m->reserve(n);
  d->endpoints.reserve(2 * n);
  d->exitByIP.reserve(2 * n);
  d->allowed.reserve(n);
  d->textByAddr.reserve(2 * n);
  d->keyByAddr.reserve(2 * n);

  // Which entry holds each address: one extra entry, even offline, must not take a live
  // node's address (and with it the node's traffic) by coming later in the list.
  MeshIPConflicts conflicts;
  Map<size_t> holder;  // mesh address -> index of the entry that keeps it
  holder.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    const PeerStatus& p = peers[i];
    // The second pass skips entries without a key, so one of them must not hold an address here:
    // the address would then be registered for nobody.
    if (base::TrimSpace(p.E2EPublicKey).empty()) continue;
    for (std::string_view ip : {base::TrimSpace(p.MeshIP), base::TrimSpace(p.MeshIPv6)}) {
      if (ip.empty()) continue;
      auto [it, fresh] = holder.try_emplace(std::string(ip), i);
      if (fresh) continue;
      const PeerStatus& held = peers[it->second];
      // The later entry wins unless it is offline and the holder is online. With entry 0 online
      // and entry 3 offline, entry 0 keeps the address; with both online or both offline, entry 3
      // takes it.
      const bool take = p.Online || !held.Online;
      if (conflicts.count++ == 0) {
        conflicts.mesh_ip = std::string(ip);
        conflicts.kept_peer_id = take ? p.ID : held.ID;
        conflicts.dropped_peer_id = take ? held.ID : p.ID;
      }
      if (take) it->second = i;
    }
  }

  for (size_t i = 0; i < n; ++i) {
    const PeerStatus& p = peers[i];
    std::string key(base::TrimSpace(p.E2EPublicKey));
    std::string ip4(base::TrimSpace(p.MeshIP));
    std::string ip6(base::TrimSpace(p.MeshIPv6));
    // Entries that pass here had their addresses entered in holder by the first pass, so
    // holder[ip] below finds an index and never inserts a default 0.
    if (key.empty() || (ip4.empty() && ip6.empty())) continue;

    // One set gathers the selected exit node and the router LAN exits, so an id named in several
    // fields counts once and blank ids are dropped.
    Set exits;
    auto add_exit = [&](std::string_view id) {
      id = base::TrimSpace(id);
      if (!id.empty()) exits.emplace(id);
    };
    add_exit(p.SelectedExitNodeID);
    add_exit(p.RouterLANExitNodeID);
    for (const auto& id : p.RouterLANExitNodeIDs) add_exit(id);

    // Entries keyed by the address are written by its holder only; the id and key entries
    // of every entry are written in list order, as when the later entry holds it.
    auto register_address = [&](const std::string& ip, Map<std::string>& by_id,
                                Map<std::string>& by_key) {
      if (!p.ID.empty()) by_id[p.ID] = ip;
      by_key[key] = ip;
      if (holder[ip] != i) return;
      d->byIP[ip] = key;
      // Only text that survives parsing and printing unchanged enters the maps keyed by bytes. An
      // address written in another form is still found by that exact text, but not by the
      // packet-path look-ups.
      if (auto addr = base::IPAddr::Parse(ip); addr && addr->ToString() == ip) {
        d->textByAddr[*addr] = ip;
        d->keyByAddr[*addr] = key;
      }
      if (!p.ID.empty()) d->idByIP[ip] = p.ID;
      d->endpoints[ip] = p.Endpoints;
      // A peer without exits has no entry at all, which PeerUsesExitNode reads as false.
      if (exits.empty()) {
        d->exitByIP.erase(ip);
      } else {
        d->exitByIP[ip] = exits;
      }
    };
    if (!ip4.empty()) register_address(ip4, d->byID, d->byKey);
    if (!ip6.empty()) register_address(ip6, d->byIDv6, d->byKeyIPv6);
    d->allowed.insert(key);
  }

  // Taken only to publish, so building a long list does not hold up Close. The closed_ test has to
  // be under this lock: an Update begun before Close would otherwise bring a directory back after
  // it.
  std::lock_guard lock(writeMu_);
  if (closed_) return conflicts;
  dir_.Set(std::move(d));
  return conflicts;
}

// The member pointer picks the map to search. The result is a copy, since the directory may be
// freed once the caller lets go of its snapshot; an unknown key gives an empty string.
std::string PeerRegistry::Lookup(const Directory* d, const Map<std::string> Directory::*m,
                                 std::string_view key) {
  if (!d) return {};
  auto it = (d->*m).find(key);
  return it == (d->*m).end() ? std::string() : it->second;
}

std::string PeerRegistry::PublicKeyForIP(std::string_view ip) const {
  // The temporary from Get() lives to the end of the full expression, so the directory outlasts
  // the search and the copying of its result.
  return Lookup(dir_.Get().get(), &Directory::byIP, ip);
}
std::string PeerRegistry::IPForID(std::string_view id) const {
  return Lookup(dir_.Get().get(), &Directory::byID, id);
}
std::string PeerRegistry::MeshIPForPublicKey(std::string_view key) const {
  return Lookup(dir_.Get().get(), &Directory::byKey, key);
}
std::string PeerRegistry::MeshIPv6ForPublicKey(std::string_view key) const {
  return Lookup(dir_.Get().get(), &Directory::byKeyIPv6, key);
}
std::string PeerRegistry::IDForIP(std::string_view ip) const {
  return Lookup(dir_.Get().get(), &Directory::idByIP, ip);
}

// An unknown address gives nullopt, while a known peer that listed no endpoints gives an empty
// vector.
std::optional<std::vector<std::string>> PeerRegistry::EndpointsForIP(std::string_view ip) const {
  const auto reader = dir_.Get();
  const Directory* d = reader.get();
  if (!d) return std::nullopt;
  auto it = d->endpoints.find(ip);
  if (it == d->endpoints.end()) return std::nullopt;
  return it->second;
}

bool PeerRegistry::IsAllowedPublicKey(std::string_view key) const {
  const auto reader = dir_.Get();
  const Directory* d = reader.get();
  return d && d->allowed.find(key) != d->allowed.end();
}

std::vector<std::string> PeerRegistry::AllMeshIPs() const {
  std::vector<std::string> out;
  const auto reader = dir_.Get();
  const Directory* d = reader.get();
  if (!d) return out;
  out.reserve(d->byIP.size());
  for (const auto& [ip, key] : d->byIP) out.push_back(ip);
  return out;
}

std::vector<std::pair<base::IPAddr, std::string>> PeerRegistry::MeshAddressIDs() const {
  std::vector<std::pair<base::IPAddr, std::string>> out;
  const auto reader = dir_.Get();
  const Directory* d = reader.get();
  if (!d) return out;
  out.reserve(d->textByAddr.size());
  // Goes from bytes to text to id, because idByIP is keyed by text. An entry without an id was
  // never put in idByIP.
  for (const auto& [addr, text] : d->textByAddr) {
    auto id = d->idByIP.find(text);
    out.emplace_back(addr, id == d->idByIP.end() ? std::string() : id->second);
  }
  return out;
}

std::vector<std::string> PeerRegistry::AllEndpoints() const {
  std::vector<std::string> out;
  const auto reader = dir_.Get();
  const Directory* d = reader.get();
  if (!d) return out;
  // byIP has one entry per address, so a peer registered under both IPv4 and IPv6 contributes its
  // endpoints twice.
  for (const auto& [ip, key] : d->byIP) {
    auto it = d->endpoints.find(ip);
    if (it != d->endpoints.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return out;
}

bool PeerRegistry::PeerUsesExitNode(std::string_view peer_ip, std::string_view node_id) const {
  if (peer_ip.empty() || node_id.empty()) return false;
  const auto reader = dir_.Get();
  const Directory* d = reader.get();
  if (!d) return false;
  auto it = d->exitByIP.find(peer_ip);
  // The node id is trimmed as Update trimmed the stored ones. One that is blank after trimming
  // matches nothing, as blank ids are never stored.
  return it != d->exitByIP.end() && it->second.find(base::TrimSpace(node_id)) != it->second.end();
}

// The pointer leads into `d`, so the caller must keep its snapshot for as long as it uses the
// text.
const std::string* PeerRegistry::textOf(const Directory* d, const base::IPAddr& ip) {
  if (!d) return nullptr;
  auto it = d->textByAddr.find(ip);
  return it == d->textByAddr.end() ? nullptr : &it->second;
}

bool PeerRegistry::PublicKeyForIP(const base::IPAddr& ip, std::string& out) const {
  out.clear();
  const auto reader = dir_.Get();
  const Directory* d = reader.get();
  if (!d) return false;
  auto it = d->keyByAddr.find(ip);
  if (it == d->keyByAddr.end()) return false;
  out.assign(it->second);
  return true;
}

std::string PeerRegistry::IDForIP(const base::IPAddr& ip) const {
  const auto reader = dir_.Get();
  const Directory* d = reader.get();
  const std::string* text = textOf(d, ip);
  return text ? Lookup(d, &Directory::idByIP, *text) : std::string();
}

bool PeerRegistry::PeerUsesExitNode(const base::IPAddr& peer_ip, std::string_view node_id) const {
  const auto reader = dir_.Get();
  const Directory* d = reader.get();
  const std::string* text = textOf(d, peer_ip);
  if (!text || node_id.empty()) return false;
  auto it = d->exitByIP.find(*text);
  return it != d->exitByIP.end() && it->second.find(base::TrimSpace(node_id)) != it->second.end();
}

bool PeerRegistry::SenderForPublicKey(std::string_view key, std::string& mesh_ip,
                                      std::string& mesh_ipv6) const {
  mesh_ip.clear();
  mesh_ipv6.clear();
  const auto reader = dir_.Get();
  const Directory* d = reader.get();
  // Update allows a key only after registering at least one address for it, so a true result fills
  // one or both strings; an address family the peer lacks stays empty.
  if (!d || d->allowed.find(key) == d->allowed.end()) return false;
  if (auto it = d->byKey.find(key); it != d->byKey.end()) mesh_ip.assign(it->second);
  if (auto it = d->byKeyIPv6.find(key); it != d->byKeyIPv6.end()) mesh_ipv6.assign(it->second);
  return true;
}

void PeerRegistry::Close() {
  std::lock_guard lock(writeMu_);
  // Set under the same lock as the reset, so no Update can publish in between. Nothing sets it
  // back: a closed registry stays closed.
  closed_ = true;
  dir_.Set(nullptr);
}

}  // namespace tavelo::routing
