// Points the host's resolver at the mesh DNS server for the mesh domain and the synced
// domains: systemd-resolved over the system bus on the TUN link, else its drop-in file and a
// reload, else lines at the head of resolv.conf. Inside a container nothing is touched.
// Called by the peer refresh once at start and by the DNS sync when its domains change.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.h"
#include "base/result.h"
#include "dns/resolved_bus.h"

namespace tavelo::dns {

struct resolvedLinkDomain {
  std::string Domain;
  bool MatchOnly = true;
  bool operator==(const resolvedLinkDomain&) const = default;
};

struct resolverListenAddress {
  std::string Host;
  std::string Port;
  int32_t Family = 0;
  std::vector<uint8_t> Address;
};

// Where the host's files are; tests point these into a temporary folder.
struct ResolverPaths {
  std::filesystem::path dropin_dir = "/etc/systemd/resolved.conf.d";
  std::filesystem::path resolv_conf = "/etc/resolv.conf";
  std::vector<std::filesystem::path> container_markers = {"/.dockerenv", "/run/.containerenv"};
  std::string systemctl = "systemctl";
};

std::vector<resolvedLinkDomain> dnsSystemDomains(std::string_view mesh_domain,
                                                 const std::vector<std::string>& more);
Result<resolverListenAddress> parseResolverListenAddress(std::string_view listen);
std::string nameserverForListenAddr(std::string_view listen);
// Puts the name-server and search lines at the head of the file unless both are there; the
// file (a symlink's target) is replaced atomically and keeps its mode.
Result<> updateResolvConf(const std::filesystem::path& resolv_conf, std::string_view domain,
                          std::string_view nameserver);

class SystemResolver {
 public:
  SystemResolver(ResolverPaths paths, base::StructuredLogger* log);

  // Failures are logged; nothing is returned.
  void ensureSystemResolver(std::stop_token stop, std::string_view listen, std::string_view iface,
                            const std::vector<resolvedLinkDomain>& domains);
  Result<> configureSystemResolver(std::string_view listen, std::string_view iface,
                                   const std::vector<resolvedLinkDomain>& domains);
  Result<> ensureSystemResolverFiles(std::stop_token stop, std::string_view listen,
                                     const std::vector<resolvedLinkDomain>& domains);
  bool isContainerRuntime() const;

 private:
  void Warn(std::string_view event, const Error& e);

  ResolverPaths paths_;
  base::StructuredLogger* log_;
  ResolvedBus bus_;
  std::atomic<bool> container_logged_{false};
};

}  // namespace tavelo::dns
