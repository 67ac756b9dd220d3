// The host's network interfaces as the kernel lists them: name, index, MTU, hardware
// address, flags and every address with its prefix length, interfaces in index order and
// each interface's addresses in the kernel's order (IPv4 before IPv6). Used by the
// advertised endpoints, the node statistics and the host inventory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/net/ip_addr.h"
#include "base/result.h"

namespace tavelo::base {

struct InterfaceAddress {
  IPAddr ip;
  int prefix_len = 0;
  // "192.0.2.10/24", "2001:db8::5/64".
  std::string CIDR() const;
};

struct NetInterface {
  int index = 0;
  std::string name;
  int mtu = 0;
  std::vector<uint8_t> hardware_addr;  // empty when the link has none
  bool up = false;                     // administratively up (IFF_UP)
  bool loopback = false;
  std::vector<InterfaceAddress> addresses;
  // Lower-case hex pairs joined by ":"; empty without a hardware address.
  std::string HardwareAddrText() const;
};

// Every interface of the calling thread's network namespace. Fails with
// "list interfaces: <reason>" when the kernel cannot be asked.
Result<std::vector<NetInterface>> ListNetInterfaces();

}  // namespace tavelo::base
