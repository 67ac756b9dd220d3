#include "dataplane/tun/route_netlink.h"

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>
#include <sys/socket.h>

#include <functional>

namespace tavelo::dataplane {

namespace {

template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const {
    if (p) Free(p);
  }
};
using SockPtr = std::unique_ptr<nl_sock, Freer<nl_sock, nl_socket_free>>;
using LinkPtr = std::unique_ptr<rtnl_link, Freer<rtnl_link, rtnl_link_put>>;
using AddrPtr = std::unique_ptr<rtnl_addr, Freer<rtnl_addr, rtnl_addr_put>>;
using RoutePtr = std::unique_ptr<rtnl_route, Freer<rtnl_route, rtnl_route_put>>;
using NlAddrPtr = std::unique_ptr<nl_addr, Freer<nl_addr, nl_addr_put>>;
using CachePtr = std::unique_ptr<nl_cache, Freer<nl_cache, nl_cache_free>>;

// libnl returns negative NLE_* codes.
Error NlError(int err) {
  if (err == -NLE_EXIST) return Error(nl_geterror(err), kNetlinkExists);
  return Error(nl_geterror(err));
}

NlAddrPtr BuildAddr(const base::IPAddr& ip, int prefix_len) {
  int family = ip.Is4() ? AF_INET : AF_INET6;
  NlAddrPtr a(nl_addr_build(family, ip.bytes().data(), ip.Is4() ? 4 : 16));
  if (a) nl_addr_set_prefixlen(a.get(), prefix_len);
  return a;
}

}  // namespace

struct RouteNetlinkSocket {
  SockPtr sock;
};

RouteNetlink::RouteNetlink(std::unique_ptr<RouteNetlinkSocket> sock) : sock_(std::move(sock)) {}
RouteNetlink::~RouteNetlink() = default;

Result<std::unique_ptr<RouteNetlink>> RouteNetlink::Connect() {
  SockPtr sock(nl_socket_alloc());
  if (!sock) return fail("netlink socket: out of memory");
  if (int err = nl_connect(sock.get(), NETLINK_ROUTE); err < 0) {
    return fail(NlError(err), "netlink connect");
  }
  auto s = std::make_unique<RouteNetlinkSocket>();
  s->sock = std::move(sock);
  return std::unique_ptr<RouteNetlink>(new RouteNetlink(std::move(s)));
}

Result<int> RouteNetlink::LinkIndex(const std::string& name) {
  rtnl_link* raw = nullptr;
  if (int err = rtnl_link_get_kernel(sock_->sock.get(), 0, name.c_str(), &raw); err < 0) {
    if (err == -NLE_OBJ_NOTFOUND || err == -NLE_NODEV) return fail("Link not found");
    return std::unexpected(NlError(err));
  }
  LinkPtr link(raw);
  return rtnl_link_get_ifindex(link.get());
}

Result<std::string> RouteNetlink::LinkName(int index) {
  rtnl_link* raw = nullptr;
  if (int err = rtnl_link_get_kernel(sock_->sock.get(), index, nullptr, &raw); err < 0) {
    return std::unexpected(NlError(err));
  }
  LinkPtr link(raw);
  const char* name = rtnl_link_get_name(link.get());
  return std::string(name ? name : "");
}

namespace {

// Applies one change to the link, as `ip link set` does.
Result<void> ChangeLink(nl_sock* sock, int index, const std::function<void(rtnl_link*)>& set) {
  rtnl_link* raw = nullptr;
  if (int err = rtnl_link_get_kernel(sock, index, nullptr, &raw); err < 0) {
    return std::unexpected(NlError(err));
  }
  LinkPtr orig(raw);
  LinkPtr change(rtnl_link_alloc());
  if (!change) return fail("out of memory");
  set(change.get());
  if (int err = rtnl_link_change(sock, orig.get(), change.get(), 0); err < 0) {
    return std::unexpected(NlError(err));
  }
  return {};
}

}  // namespace

Result<void> RouteNetlink::SetLinkMTU(int index, int mtu) {
  return ChangeLink(sock_->sock.get(), index,
                    [mtu](rtnl_link* l) { rtnl_link_set_mtu(l, static_cast<unsigned>(mtu)); });
}

Result<void> RouteNetlink::SetLinkUp(int index) {
  return ChangeLink(sock_->sock.get(), index, [](rtnl_link* l) { rtnl_link_set_flags(l, IFF_UP); });
}

Result<void> RouteNetlink::AddAddress(int index, const base::IPAddr& ip, int prefix_len) {
  AddrPtr addr(rtnl_addr_alloc());
  NlAddrPtr local = BuildAddr(ip, prefix_len);
  if (!addr || !local) return fail("out of memory");
  rtnl_addr_set_ifindex(addr.get(), index);
  rtnl_addr_set_family(addr.get(), ip.Is4() ? AF_INET : AF_INET6);
  if (int err = rtnl_addr_set_local(addr.get(), local.get()); err < 0) {
    return std::unexpected(NlError(err));
  }
  rtnl_addr_set_prefixlen(addr.get(), prefix_len);
  if (int err = rtnl_addr_add(sock_->sock.get(), addr.get(), NLM_F_EXCL); err < 0) {
    return std::unexpected(NlError(err));
  }
  return {};
}

Result<void> RouteNetlink::AddRoute(int index, const base::IPPrefix& dst) {
  RoutePtr route(rtnl_route_alloc());
  NlAddrPtr to = BuildAddr(dst.addr(), dst.bits());
  if (!route || !to) return fail("out of memory");
  rtnl_route_set_family(route.get(), dst.addr().Is4() ? AF_INET : AF_INET6);
  rtnl_route_set_table(route.get(), RT_TABLE_MAIN);
  rtnl_route_set_scope(route.get(), RT_SCOPE_LINK);
  rtnl_route_set_protocol(route.get(), RTPROT_BOOT);
  if (int err = rtnl_route_set_dst(route.get(), to.get()); err < 0) {
    return std::unexpected(NlError(err));
  }
  rtnl_nexthop* nh = rtnl_route_nh_alloc();
  if (!nh) return fail("out of memory");
  rtnl_route_nh_set_ifindex(nh, index);
  rtnl_route_add_nexthop(route.get(), nh);  // the route owns it from here
  if (int err = rtnl_route_add(sock_->sock.get(), route.get(), NLM_F_EXCL); err < 0) {
    return std::unexpected(NlError(err));
  }
  return {};
}

Result<std::vector<int>> RouteNetlink::RouteLinks(const base::IPPrefix& dst) {
  int family = dst.addr().Is4() ? AF_INET : AF_INET6;
  nl_cache* raw = nullptr;
  if (int err = rtnl_route_alloc_cache(sock_->sock.get(), family, 0, &raw); err < 0) {
    return std::unexpected(NlError(err));
  }
  CachePtr cache(raw);
  NlAddrPtr want = BuildAddr(dst.addr(), dst.bits());
  if (!want) return fail("out of memory");
  std::vector<int> links;
  for (nl_object* obj = nl_cache_get_first(cache.get()); obj; obj = nl_cache_get_next(obj)) {
    auto* r = reinterpret_cast<rtnl_route*>(obj);
    if (rtnl_route_get_table(r) != RT_TABLE_MAIN) continue;
    nl_addr* d = rtnl_route_get_dst(r);
    if (!d || nl_addr_cmp(d, want.get()) != 0) continue;
    for (int i = 0; i < rtnl_route_get_nnexthops(r); ++i) {
      links.push_back(rtnl_route_nh_get_ifindex(rtnl_route_nexthop_n(r, i)));
    }
  }
  return links;
}

}  // namespace tavelo::dataplane
