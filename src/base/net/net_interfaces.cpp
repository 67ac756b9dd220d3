/*
 * Builds the interface list from one getifaddrs snapshot, walked twice. The first walk takes the
 * link-level entries, which carry index, flags and hardware address; the second attaches the IPv4
 * and IPv6 addresses to them by name. MTUs are not in the snapshot, so each is asked for by ioctl
 * at the end. A map keyed by index joins the steps and gives the result its order.
 */
#include "base/net/net_interfaces.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include "base/unique_fd.h"

namespace tavelo::base {

namespace {

int PrefixBits(const uint8_t* mask, size_t len) {
  int bits = 0;
  for (size_t i = 0; i < len; ++i) bits += std::popcount(mask[i]);
  return bits;
}

// Gives 0 when the MTU cannot be read, so one interface that vanished since the snapshot does not
// fail the whole list.
int ReadMTU(int sock, const std::string& name) {
  // The name must be shorter than the field, so that the zeroed request still ends it with a null
  // byte.
  if (sock < 0 || name.size() >= IFNAMSIZ) return 0;
  struct ifreq req {};
  std::memcpy(req.ifr_name, name.data(), name.size());
  if (::ioctl(sock, SIOCGIFMTU, &req) != 0) return 0;
  return req.ifr_mtu;
}

}  // namespace

std::string InterfaceAddress::CIDR() const {
  return ip.ToString() + "/" + std::to_string(prefix_len);
}

std::string NetInterface::HardwareAddrText() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < hardware_addr.size(); ++i) {
    if (i > 0) out += ':';
    out += kHex[hardware_addr[i] >> 4];
    out += kHex[hardware_addr[i] & 0xf];
  }
  return out;
}

Result<std::vector<NetInterface>> ListNetInterfaces() {
  struct ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) {
    return fail(std::string("list interfaces: ") + std::strerror(errno));
  }
  // Frees the list on every way out. The entries and their names belong to it, so whatever is kept
  // must be copied.
  std::unique_ptr<struct ifaddrs, decltype(&::freeifaddrs)> owned(head, &::freeifaddrs);
  std::map<int, NetInterface> by_index;  // interface index -> interface
  // Address entries carry a name but no index, hence this second map; it must be complete before
  // the second walk.
  std::map<std::string, int> index_of;   // name -> index, for the address entries
  for (auto* ifa = head; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const struct sockaddr_ll*>(ifa->ifa_addr);
    NetInterface& nif = by_index[ll->sll_ifindex];
    nif.index = ll->sll_ifindex;
    nif.name = ifa->ifa_name;
    nif.up = (ifa->ifa_flags & IFF_UP) != 0;
    nif.loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
    // The reported length may exceed the address field (an InfiniBand address has 20 bytes), so
    // the copy is limited to what the field holds.
    const size_t n = std::min<size_t>(ll->sll_halen, sizeof(ll->sll_addr));
    // A loopback or point-to-point link reports an all-zero or empty address: none.
    if (std::any_of(ll->sll_addr, ll->sll_addr + n, [](uint8_t b) { return b != 0; })) {
      nif.hardware_addr.assign(ll->sll_addr, ll->sll_addr + n);
    }
    index_of[nif.name] = nif.index;
  }
  for (auto* ifa = head; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr) continue;
    const int family = ifa->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    auto it = index_of.find(ifa->ifa_name);
    // A name the first walk did not meet is looked up in the kernel; 0 means it has no index, and
    // the address is skipped.
    int index =
        it != index_of.end() ? it->second : static_cast<int>(::if_nametoindex(ifa->ifa_name));
    if (index == 0) continue;
    NetInterface& nif = by_index[index];
    // An empty name marks an entry just created by the map access, for an interface without a
    // link-level entry. It is filled from the address entry and its hardware address stays empty.
    if (nif.name.empty()) {
      nif.index = index;
      nif.name = ifa->ifa_name;
      nif.up = (ifa->ifa_flags & IFF_UP) != 0;
      nif.loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
    }
    InterfaceAddress a;
    if (family == AF_INET) {
      const auto* sin = reinterpret_cast<const struct sockaddr_in*>(ifa->ifa_addr);
      std::array<uint8_t, 4> b{};
      std::memcpy(b.data(), &sin->sin_addr, 4);
      a.ip = IPAddr::V4(b);
      // Without a netmask the prefix length stays 0.
      if (ifa->ifa_netmask != nullptr) {
        const auto* m = reinterpret_cast<const struct sockaddr_in*>(ifa->ifa_netmask);
        a.prefix_len = PrefixBits(reinterpret_cast<const uint8_t*>(&m->sin_addr), 4);
      }
    } else {
      const auto* sin6 = reinterpret_cast<const struct sockaddr_in6*>(ifa->ifa_addr);
      std::array<uint8_t, 16> b{};
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      a.ip = IPAddr::V6(b);
      if (ifa->ifa_netmask != nullptr) {
        const auto* m = reinterpret_cast<const struct sockaddr_in6*>(ifa->ifa_netmask);
        a.prefix_len = PrefixBits(reinterpret_cast<const uint8_t*>(&m->sin6_addr), 16);
      }
    }
    nif.addresses.push_back(a);
  }
  // The ioctl needs some socket to act on; this one is never bound or connected. If it cannot be
  // opened, ReadMTU gives 0 for each interface and the list is still returned.
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  std::vector<NetInterface> out;
  out.reserve(by_index.size());
  for (auto& [index, nif] : by_index) {
    // Must come before the move, which takes the name away.
    nif.mtu = ReadMTU(sock.get(), nif.name);
    out.push_back(std::move(nif));
  }
  return out;
}

}  // namespace tavelo::base
