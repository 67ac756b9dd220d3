// The QUIC endpoints this node advertises in each heartbeat, so that other nodes can dial it
// directly: the quic-public-addr setting alone when set, else the listen address (on an
// unspecified host, every usable address of the host's real interfaces) and the public IPv4
// address the STUN prober learned. Computed afresh for every heartbeat; keeps no state.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/net/ip_addr.h"
#include "base/net/net_interfaces.h"
#include "base/result.h"
#include "core/config/config.h"

namespace tavelo::core {

inline constexpr std::string_view defaultQUICPort = "4242";

// Where the endpoints come from. `public_ip` gives the STUN prober's last learned address ("" or
// an empty function: none yet). `interfaces` lists the host's interfaces (the kernel's list when
// empty). `interface_addrs`, when set, replaces the interface walk: its addresses are taken as
// they come, filtered by address kind but not by interface name.
struct EndpointSources {
  std::function<std::string()> public_ip;
  std::function<Result<std::vector<base::NetInterface>>()> interfaces;
  std::function<Result<std::vector<base::IPAddr>>()> interface_addrs;
};

// The endpoint list, or none (the heartbeat then sends null).
std::optional<std::vector<std::string>> resolveEndpoints(const Config& cfg,
                                                         const EndpointSources& sources = {});
// "ip:port" for each usable address of the host; none when the interfaces cannot be listed.
std::optional<std::vector<std::string>> localQUICListenEndpoints(
    std::string_view port, const EndpointSources& sources = {});

bool isUnspecifiedListenHost(std::string_view host);
bool isLoopbackListenHost(std::string_view host);
// Container, bridge and overlay links: "docker", "br-", "veth", "cali", "flannel", "cni",
// "kube-bridge", "virbr" (name trimmed and lower-cased).
bool isVirtualInterface(std::string_view name);

}  // namespace tavelo::core
