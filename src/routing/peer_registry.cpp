#include "routing/peer_registry.h"

#include <mutex>

#include "base/text.h"

namespace tavelo::routing {
void PeerRegistry::Update(std::span<const PeerStatus> peers) {
  std::unique_lock lock(mu_);
  if (closed_) return;
  // New tables, not edits: a peer missing from the list disappears entirely.
  byIP_ = {};
  byID_ = {};
  byIDv6_ = {};
  idByIP_ = {};
  byKey_ = {};
  byKeyIPv6_ = {};
  endpoints_ = {};
  allowed_ = {};
  exitByIP_ = {};
  const size_t n = peers.size();
  for (auto* m : {&byIP_, &idByIP_}) m->reserve(2 * n);
  for (auto* m : {&byID_, &byIDv6_, &byKey_, &byKeyIPv6_}) m->reserve(n);
  endpoints_.reserve(2 * n);
  exitByIP_.reserve(2 * n);
  allowed_.reserve(n);

  for (const PeerStatus& p : peers) {
    std::string key(base::TrimSpace(p.E2EPublicKey));
    std::string ip4(base::TrimSpace(p.MeshIP));
    std::string ip6(base::TrimSpace(p.MeshIPv6));
    if (key.empty() || (ip4.empty() && ip6.empty())) continue;

    Set exits;
    auto add_exit = [&](std::string_view id) {
      id = base::TrimSpace(id);
      if (!id.empty()) exits.emplace(id);
    };
    add_exit(p.SelectedExitNodeID);
    add_exit(p.RouterLANExitNodeID);
    for (const auto& id : p.RouterLANExitNodeIDs) add_exit(id);

    auto register_address = [&](const std::string& ip, Map<std::string>& by_id,
                                Map<std::string>& by_key) {
      byIP_[ip] = key;
      if (!p.ID.empty()) {
        by_id[p.ID] = ip;
        idByIP_[ip] = p.ID;
      }
      by_key[key] = ip;
      endpoints_[ip] = p.Endpoints;
      if (exits.empty()) {
        exitByIP_.erase(ip);
      } else {
        exitByIP_[ip] = exits;
      }
    };
    if (!ip4.empty()) register_address(ip4, byID_, byKey_);
    if (!ip6.empty()) register_address(ip6, byIDv6_, byKeyIPv6_);
    allowed_.insert(key);
  }
}

std::string PeerRegistry::Lookup(const Map<std::string>& m, std::string_view key) const {
  std::shared_lock lock(mu_);
  if (closed_) return {};
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

std::string PeerRegistry::PublicKeyForIP(std::string_view ip) const { return Lookup(byIP_, ip); }
std::string PeerRegistry::IPForID(std::string_view id) const { return Lookup(byID_, id); }
std::string PeerRegistry::MeshIPForPublicKey(std::string_view key) const {
  return Lookup(byKey_, key);
}
std::string PeerRegistry::MeshIPv6ForPublicKey(std::string_view key) const {
  return Lookup(byKeyIPv6_, key);
}
std::string PeerRegistry::IDForIP(std::string_view ip) const { return Lookup(idByIP_, ip); }

std::optional<std::vector<std::string>> PeerRegistry::EndpointsForIP(std::string_view ip) const {
  std::shared_lock lock(mu_);
  if (closed_) return std::nullopt;
  auto it = endpoints_.find(ip);
  if (it == endpoints_.end()) return std::nullopt;
  return it->second;
}

bool PeerRegistry::IsAllowedPublicKey(std::string_view key) const {
  std::shared_lock lock(mu_);
  return !closed_ && allowed_.find(key) != allowed_.end();
}

std::vector<std::string> PeerRegistry::AllMeshIPs() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  if (closed_) return out;
  out.reserve(byIP_.size());
  for (const auto& [ip, key] : byIP_) out.push_back(ip);
  return out;
}

bool PeerRegistry::PeerUsesExitNode(std::string_view peer_ip, std::string_view node_id) const {
  std::shared_lock lock(mu_);
  if (closed_ || peer_ip.empty() || node_id.empty()) return false;
  auto it = exitByIP_.find(peer_ip);
  return it != exitByIP_.end() && it->second.find(base::TrimSpace(node_id)) != it->second.end();
}

bool PeerRegistry::PublicKeyForIP(std::string_view ip, std::string& out) const {
  std::shared_lock lock(mu_);
  out.clear();
  if (closed_) return false;
  auto it = byIP_.find(ip);
  if (it == byIP_.end()) return false;
  out.assign(it->second);
  return true;
}

bool PeerRegistry::SenderForPublicKey(std::string_view key, std::string& mesh_ip,
                                      std::string& mesh_ipv6) const {
  std::shared_lock lock(mu_);
  mesh_ip.clear();
  mesh_ipv6.clear();
  if (closed_ || allowed_.find(key) == allowed_.end()) return false;
  if (auto it = byKey_.find(key); it != byKey_.end()) mesh_ip.assign(it->second);
  if (auto it = byKeyIPv6_.find(key); it != byKeyIPv6_.end()) mesh_ipv6.assign(it->second);
  return true;
}

void PeerRegistry::Close() {
  std::unique_lock lock(mu_);
  closed_ = true;
}

}  // namespace tavelo::routing
