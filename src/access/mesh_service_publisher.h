// Mesh service publishing: ingress services without a public host are listened for on the
// node's own mesh addresses, and every accepted connection is relayed to the service's
// target, so other nodes reach the service at this node's mesh address through the data
// plane and its ACL. Start-up makes the manager from the node's mesh addresses and closes it
// at shutdown; the ingress sync hands it every changed list through meshServicePublisher.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "base/result.h"
#include "base/task_group.h"
#include "base/unique_fd.h"

namespace tavelo::access {

// One ingress service to publish. Text form: "ID:ListenPort->Target".
struct publishedService {
  std::string ID;
  std::string Name;
  std::string Protocol;  // lower case: "", "tcp", "tls", "http", "https", "tls-passthrough"
  int ListenPort = 0;
  std::string Target;  // host:port
  std::chrono::system_clock::time_point UpdatedAt{};

  std::string String() const;
  bool operator==(const publishedService&) const = default;
};

// What the ingress sync sees of the publisher.
class meshServicePublisher {
 public:
  virtual ~meshServicePublisher() = default;
  virtual Result<void> Close() = 0;
  virtual void Update(const std::vector<publishedService>& services) = 0;
};

// Protocols a published service may name (empty included).
bool publishableProtocol(std::string_view protocol);
// The address text with blanks removed, IPv4 (also IPv4-mapped) dotted, IPv6 canonical;
// empty when it is not an address.
std::string canonicalPublishIP(std::string_view text);
bool validPublishedService(const publishedService& s);
// Same ID, port and target, protocol equal ignoring case; name and time do not count.
bool samePublishedService(const publishedService& a, const publishedService& b);

// Limits of the relayed connections.
struct publishLimits {
  std::chrono::milliseconds dial = std::chrono::seconds(10);
  // A relayed connection that moves no byte in either direction this long ends.
  std::chrono::milliseconds idle = std::chrono::minutes(30);
  // Connections one listener relays at once; the next one is closed at once and counted.
  int max_connections = 1024;
};

class meshServicePublishManager final : public meshServicePublisher {
 public:
  // None (with "mesh_service_publish_disabled") when no address is usable. Relayed
  // connections end with `ctx`.
  static std::unique_ptr<meshServicePublishManager> newMeshServicePublisherForIPs(
      std::stop_token ctx, const std::vector<std::string>& ips, base::StructuredLogger* logger,
      publishLimits limits = {});
  ~meshServicePublishManager() override;

  Result<void> Close() override;
  void Update(const std::vector<publishedService>& services) override;

  // A target whose host is one of this node's mesh addresses (in any written form) at the
  // service's own port, compared as numbers: the listener would dial itself.
  bool targetWouldLoop(const publishedService& s) const;

  const std::vector<std::string>& listenIPs() const { return listen_ips_; }
  // Listener keys ("ID|address") now open, sorted.
  std::vector<std::string> activeListeners() const;
  // The bound "address:port" of a listener (the address bracketed when IPv6); empty when
  // the key has none.
  std::string listenerAddress(const std::string& key) const;
  // Connections closed at once because their listener was at its cap.
  uint64_t refusedConnections() const { return refused_->load(); }

 private:
  struct Listener;
  meshServicePublishManager(std::stop_token ctx, std::vector<std::string> ips,
                            base::StructuredLogger* logger, publishLimits limits);
  Result<std::unique_ptr<Listener>> start(const publishedService& s, const std::string& ip);
  Result<void> close(Listener& l);
  void proxy(std::stop_token stop, const publishedService& s, base::UniqueFd accepted);

  const std::vector<std::string> listen_ips_;
  base::StructuredLogger* const logger_;
  const publishLimits limits_;
  const std::stop_token ctx_;
  std::shared_ptr<std::atomic<uint64_t>> refused_ = std::make_shared<std::atomic<uint64_t>>(0);

  struct IoThread;
  std::unique_ptr<IoThread> io_;  // runs every listener's accept loop
  base::TaskGroup proxies_;       // one task per relayed connection

  mutable std::mutex mu_;  // guards listeners_
  // listener key ("ID|address") → its open listener
  std::map<std::string, std::unique_ptr<Listener>> listeners_;
};

// The key of one listener: the service ID, "|", the listen address.
std::string listenerKey(std::string_view id, std::string_view ip);

}  // namespace tavelo::access
