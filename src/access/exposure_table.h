// The nft table "tavelo_exposure" that closes the public interface ("block_public_inbound",
// "strict_mesh_only"), and what goes into it: the mesh interface name and the survival
// addresses a strict node must still reach over its public interface (coordinator, relays,
// peers' endpoints, DNS servers). Used by the exposure runtime.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/net/ip_addr.h"
#include "core/config/config.h"

namespace tavelo::access {

inline constexpr std::string_view kExposureTable = "tavelo_exposure";
inline constexpr std::chrono::seconds exposureSurvivalIPLookupTimeout{3};

// A name nft and the kernel accept as an interface: [A-Za-z0-9_.@-]{1,15}. Names go into nft
// scripts, which cannot escape a quote, so nothing else may reach one.
bool validInterfaceName(std::string_view name);

// The table text; the output chain only in mode "strict_mesh_only". Interface names must be
// valid (validInterfaceName); addresses are standard texts.
std::string exposureNftScript(std::string_view mode, std::string_view public_iface,
                              std::string_view mesh_iface, const std::vector<std::string>& ipv4,
                              const std::vector<std::string>& ipv6);

// The script that replaces the table in one nft transaction, whether or not it exists.
std::string exposureReplaceScript(const std::string& table_text);

// Host of a URL ("https://h:443/x"), an endpoint ("h:4242", "[v6]:4242") or a bare host;
// addresses in their standard text; empty for blanks.
std::string hostFromURLOrEndpoint(std::string_view text);
// Trimmed, non-empty, distinct, sorted by bytes.
std::vector<std::string> uniqueStrings(const std::vector<std::string>& items);
// The literal addresses of a resolver file's "nameserver" lines, sorted, distinct; empty when
// the file cannot be read.
std::vector<std::string> resolverHostsFromResolvConf(const std::filesystem::path& path);

// Where survival hosts come from beyond the settings; each source may be empty.
struct exposureSurvivalSources {
  std::function<std::vector<std::string>()> peerEndpoints;      // every mesh peer's endpoints
  std::function<std::vector<std::string>()> coordinatorRelays;  // relays the coordinator lists
  // Explicit DNS upstreams and the mesh DNS's synced forwarder targets.
  std::function<std::vector<std::string>()> dnsHosts;
  std::vector<std::filesystem::path> resolvConfs = {"/etc/resolv.conf",
                                                    "/run/systemd/resolve/resolv.conf",
                                                    "/run/systemd/resolve/stub-resolv.conf"};
};

// Resolves survival names all at once under one deadline. A name that does not answer in
// time keeps the addresses of its last answer, so a slow resolver never drops the
// coordinator from a strict table; a name still being looked up is not asked again.
class survivalResolver {
 public:
  using Lookup = std::function<std::vector<base::IPAddr>(const std::string& name)>;
  explicit survivalResolver(std::chrono::milliseconds deadline = exposureSurvivalIPLookupTimeout,
                            Lookup lookup = nullptr);
  std::vector<base::IPAddr> Resolve(std::stop_token stop, const std::vector<std::string>& names);

 private:
  struct State;
  std::chrono::milliseconds deadline_;
  Lookup lookup_;
  std::shared_ptr<State> state_;
};

struct survivalAddresses {
  std::vector<std::string> ipv4;  // sorted by text, distinct
  std::vector<std::string> ipv6;
};

survivalAddresses exposureSurvivalIPs(std::stop_token stop, const core::Config& cfg,
                                      const exposureSurvivalSources& sources,
                                      survivalResolver& resolver);

}  // namespace tavelo::access
