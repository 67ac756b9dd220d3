/*
 * Turns the coordinator's resources into lookup tables and answers bridge streams from them under
 * one reader-writer lock. Update works out a target for each resource and files it by public host:
 * with one, under its ids and their hashes for Resolve; without one, as a published service if it
 * qualifies. Static entries have tables of their own, so an Update leaves them alone.
 */
#include "dataplane/bridge/service_bridge.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "base/crypto/crypto.h"
#include "base/text.h"

namespace tavelo::dataplane {

bridgeHash bridgeHashForID(std::string_view id) {
  std::string_view t = base::TrimSpace(id);
  auto digest = base::Sha256({std::span(reinterpret_cast<const uint8_t*>(t.data()), t.size())});
  bridgeHash h{};
  std::copy_n(digest.begin(), h.size(), h.begin());
  return h;
}

std::optional<std::string> ingressResourceTarget(const control::IngressResource& r) {
  // A local forward wins and skips the port check, so a resource with target_port 0 can still be
  // bridged through it.
  if (auto fwd = base::TrimSpace(r.local_forward); !fwd.empty()) return std::string(fwd);
  if (r.target_port < 1 || r.target_port > 65535) return std::nullopt;
  std::string host(base::TrimSpace(r.target_ip));
  if (host.empty()) host = "127.0.0.1";
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, r.target_port);
  return fmt::format("{}:{}", host, r.target_port);
}

std::vector<std::string> ingressResourceBridgeIDs(const control::IngressResource& r) {
  std::vector<std::string> ids;
  for (std::string_view id : {base::TrimSpace(r.bridge_service_id), base::TrimSpace(r.id)}) {
    if (id.empty() || (!ids.empty() && ids.front() == id)) continue;
    ids.emplace_back(id);
  }
  return ids;
}

std::optional<access::publishedService> publishedServiceFromIngress(
    const control::IngressResource& r, std::string_view target) {
  // The opposite of Update's test for bridging, so one resource is never both bridged and
  // published.
  if (!base::TrimSpace(r.public_host).empty()) return std::nullopt;
  if (r.target_port < 1 || r.target_port > 65535) return std::nullopt;
  std::string protocol = base::ToLowerASCII(base::TrimSpace(r.protocol));
  if (protocol.empty()) protocol = base::ToLowerASCII(base::TrimSpace(r.type));
  if (!access::publishableProtocol(protocol)) return std::nullopt;
  auto id = base::TrimSpace(r.id);
  auto t = base::TrimSpace(target);
  if (id.empty() || t.empty()) return std::nullopt;
  return access::publishedService{.ID = std::string(id),
                                  .Name = std::string(base::TrimSpace(r.name)),
                                  .Protocol = protocol,
                                  .ListenPort = r.target_port,
                                  .Target = std::string(t),
                                  .UpdatedAt = r.updated_at};
}

bool serviceBridge::SetStaticService(std::string_view id, std::string_view target) {
  std::string i(base::TrimSpace(id)), t(base::TrimSpace(target));
  if (i.empty() || t.empty()) return false;
  std::unique_lock lock(mu_);
  if (auto it = static_.find(i); it != static_.end() && it->second == t) return false;
  // The hash table is filled first because the next line moves both strings away.
  static_hashes_[bridgeHashForID(i)] = t;
  static_[std::move(i)] = std::move(t);
  return true;
}

bool serviceBridge::Update(const control::IngressConfigResponse& reply) {
  // Built in locals before the lock is taken, so readers wait only for the comparison and the
  // moves. A reply without a service list leaves these empty and so clears the earlier entries.
  std::map<std::string, std::string> services;
  std::map<bridgeHash, std::string> hashes;
  std::map<std::string, access::publishedService> published;
  if (reply.services) {
    for (const auto& r : *reply.services) {
      auto target = ingressResourceTarget(r);
      if (!target) continue;
      if (!base::TrimSpace(r.public_host).empty()) {
        for (const auto& id : ingressResourceBridgeIDs(r)) {
          // When two resources share an id, the later one in the reply wins in both tables.
          services[id] = *target;
          hashes[bridgeHashForID(id)] = *target;
        }
      }
      if (auto p = publishedServiceFromIngress(r, *target)) published[r.id] = std::move(*p);
    }
  }
  std::unique_lock lock(mu_);
  // A difference in any one table counts as a change and replaces all three together, so a reader
  // never sees a mix of two replies.
  if (services == services_ && hashes == hashes_ && published == published_) return false;
  services_ = std::move(services);
  hashes_ = std::move(hashes);
  published_ = std::move(published);
  return true;
}

std::optional<std::string> serviceBridge::Resolve(const bridgeHash& hash) const {
  std::shared_lock lock(mu_);
  if (auto it = static_hashes_.find(hash); it != static_hashes_.end()) return it->second;
  if (auto it = hashes_.find(hash); it != hashes_.end()) return it->second;
  return std::nullopt;
}

std::vector<access::publishedService> serviceBridge::PublishedServices() const {
  std::shared_lock lock(mu_);
  std::vector<access::publishedService> out;
  for (const auto& [_, s] : published_) out.push_back(s);
  // The map is ordered by the id as received, the result by the trimmed ID, and blanks can make
  // the two orders differ.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  return out;
}

}  // namespace tavelo::dataplane
