/*
 * Turns plain requests about links, addresses, routes and IPv4 policy rules into libnl objects or
 * raw netlink messages, sends them over one connected socket, and copies the answers back into
 * plain types. Connect opens that socket and the methods then share it; nothing here takes a lock,
 * so calls on one RouteNetlink must not overlap. Changes build an object, send it and wait for the
 * kernel's verdict, while listings fetch a whole dump and filter it here. libnl failures pass
 * through NlError, which lets callers tell an already existing object from other errors.
 */
#include "dataplane/tun/route_netlink.h"

#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netlink/attr.h>
#include <netlink/errno.h>
#include <netlink/handlers.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>
#include <netlink/socket.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <functional>

namespace tavelo::dataplane {

namespace {

// A unique_ptr deleter with the free function in its type, so no function pointer has to be stored
// in each handle. The *_put functions drop one reference rather than destroy outright, so an
// object libnl still refers to outlives the handle.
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
  // This is the one libnl code that gets an error code of its own; the adds below pass NLM_F_EXCL
  // so that a duplicate ends up here. Other failures carry only libnl's text.
  if (err == -NLE_EXIST) return Error(nl_geterror(err), kNetlinkExists);
  return Error(nl_geterror(err));
}

// Returns null when the allocation fails, which callers must check before use.
NlAddrPtr BuildAddr(const base::IPAddr& ip, int prefix_len) {
  int family = ip.Is4() ? AF_INET : AF_INET6;
  NlAddrPtr a(nl_addr_build(family, ip.bytes().data(), ip.Is4() ? 4 : 16));
  if (a) nl_addr_set_prefixlen(a.get(), prefix_len);
  return a;
}

}  // namespace

// Completes the type the header only declares, which keeps libnl's types out of the header.
struct RouteNetlinkSocket {
  SockPtr sock;
};

RouteNetlink::RouteNetlink(std::unique_ptr<RouteNetlinkSocket> sock) : sock_(std::move(sock)) {}
// Defined here because destroying sock_ needs the complete RouteNetlinkSocket.
RouteNetlink::~RouteNetlink() = default;

Result<std::unique_ptr<RouteNetlink>> RouteNetlink::Connect() {
  SockPtr sock(nl_socket_alloc());
  if (!sock) return fail("netlink socket: out of memory");
  if (int err = nl_connect(sock.get(), NETLINK_ROUTE); err < 0) {
    return fail(NlError(err), "netlink connect");
  }
  auto s = std::make_unique<RouteNetlinkSocket>();
  s->sock = std::move(sock);
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<RouteNetlink>(new RouteNetlink(std::move(s)));
}

Result<int> RouteNetlink::LinkIndex(const std::string& name) {
  rtnl_link* raw = nullptr;
  // Index 0 tells libnl to look the link up by name.
  if (int err = rtnl_link_get_kernel(sock_->sock.get(), 0, name.c_str(), &raw); err < 0) {
    // A missing link gets one fixed message, whichever of the two codes reports it.
    if (err == -NLE_OBJ_NOTFOUND || err == -NLE_NODEV) return fail("Link not found");
    return std::unexpected(NlError(err));
  }
  // On success the caller holds a reference to the link, so it is wrapped at once to be released
  // on return.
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
  // A link without a name gives an empty string rather than an error.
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
  // The change starts as an empty link object and `set` fills in only what should differ. The
  // original merely identifies the link, so attributes that `set` leaves alone are not part of the
  // request.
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
  // Setting a flag also marks it in libnl's change mask, so only IFF_UP is altered and the link's
  // other flags stay as they are.
  return ChangeLink(sock_->sock.get(), index, [](rtnl_link* l) { rtnl_link_set_flags(l, IFF_UP); });
}

Result<void> RouteNetlink::AddAddress(int index, const base::IPAddr& ip, int prefix_len) {
  AddrPtr addr(rtnl_addr_alloc());
  NlAddrPtr local = BuildAddr(ip, prefix_len);
  if (!addr || !local) return fail("out of memory");
  rtnl_addr_set_ifindex(addr.get(), index);
  rtnl_addr_set_family(addr.get(), ip.Is4() ? AF_INET : AF_INET6);
  // The address object takes its own reference to `local`, so the handle here can let go of its
  // own on return.
  if (int err = rtnl_addr_set_local(addr.get(), local.get()); err < 0) {
    return std::unexpected(NlError(err));
  }
  rtnl_addr_set_prefixlen(addr.get(), prefix_len);
  // NLM_F_EXCL makes the kernel refuse an address the link already has, which NlError reports as
  // kNetlinkExists.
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
  // Link scope fits a route without a gateway: its destinations are reached directly on the link.
  rtnl_route_set_scope(route.get(), RT_SCOPE_LINK);
  rtnl_route_set_protocol(route.get(), RTPROT_BOOT);
  if (int err = rtnl_route_set_dst(route.get(), to.get()); err < 0) {
    return std::unexpected(NlError(err));
  }
  // The next hop is a raw pointer until the route takes it over, so no step that can return early
  // may come between the null check and rtnl_route_add_nexthop. It is allocated after the fallible
  // set_dst for the same reason.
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
  // Fetches the routes of the whole family; table and destination are matched below. No match
  // gives an empty vector, not an error.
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
    // A multipath route adds one entry per next hop, so a link can occur more than once in the
    // result.
    for (int i = 0; i < rtnl_route_get_nnexthops(r); ++i) {
      links.push_back(rtnl_route_nh_get_ifindex(rtnl_route_nexthop_n(r, i)));
    }
  }
  return links;
}

namespace {

// Gives none for a null address and for one whose family and length disagree. libnl represents a
// default route's destination with length 0, so that also ends as none, before any byte is read.
std::optional<base::IPAddr> AddrFrom(nl_addr* a) {
  if (!a) return std::nullopt;
  const auto* bytes = static_cast<const uint8_t*>(nl_addr_get_binary_addr(a));
  if (nl_addr_get_family(a) == AF_INET && nl_addr_get_len(a) == 4) {
    return base::IPAddr::V4({bytes[0], bytes[1], bytes[2], bytes[3]});
  }
  if (nl_addr_get_family(a) == AF_INET6 && nl_addr_get_len(a) == 16) {
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), bytes, 16);
    return base::IPAddr::V6(b);
  }
  return std::nullopt;
}

std::optional<base::IPPrefix> PrefixFrom(nl_addr* a) {
  auto ip = AddrFrom(a);
  if (!ip) return std::nullopt;
  return base::IPPrefix(*ip, static_cast<int>(nl_addr_get_prefixlen(a)));
}

// A route object for a change: family, table, metric, destination (0.0.0.0/0 for none).
Result<RoutePtr> RouteFor(const NetlinkRoute& r) {
  RoutePtr route(rtnl_route_alloc());
  // Listings leave `dst` empty for the default route, and this turns it back into a destination
  // the kernel can match.
  const base::IPPrefix dst = r.dst.value_or(base::IPPrefix(base::IPAddr::V4({0, 0, 0, 0}), 0));
  NlAddrPtr to = BuildAddr(dst.addr(), dst.bits());
  if (!route || !to) return fail("out of memory");
  rtnl_route_set_family(route.get(), AF_INET);
  rtnl_route_set_table(route.get(), r.table);
  // The metric is part of what identifies a route: the same destination with metrics 0 and 100
  // makes two separate routes.
  rtnl_route_set_priority(route.get(), r.metric);
  if (int err = rtnl_route_set_dst(route.get(), to.get()); err < 0) {
    return std::unexpected(NlError(err));
  }
  return route;
}

// Sends one request and waits for the kernel's answer.
Result<void> SendSync(nl_sock* sock, nl_msg* msg) {
  // nl_send_sync frees the message on success and on failure, so callers must not touch or free it
  // afterwards.
  if (int err = nl_send_sync(sock, msg); err < 0) return std::unexpected(NlError(err));
  return {};
}

// A rule request (RTM_NEWRULE or RTM_DELRULE) with the rule's selectors and table.
nl_msg* RuleMessage(int type, int flags, const NetlinkRule& rule) {
  // The caller owns the returned message and passes it to SendSync. Null means that allocating or
  // filling it failed, in which case it has already been freed.
  nl_msg* msg = nlmsg_alloc_simple(type, flags);
  if (!msg) return nullptr;
  fib_rule_hdr frh{};
  frh.family = AF_INET;
  frh.action = FR_ACT_TO_TBL;
  // The header's table field is one byte, so a larger number travels only in FRA_TABLE. Table 1000
  // gives RT_TABLE_UNSPEC here and 1000 in the attribute; table 254 appears in both.
  frh.table = rule.table < 256 ? static_cast<uint8_t>(rule.table) : uint8_t{RT_TABLE_UNSPEC};
  if (rule.src) frh.src_len = static_cast<uint8_t>(rule.src->bits());
  if (rule.dst) frh.dst_len = static_cast<uint8_t>(rule.dst->bits());
  // The fixed header has to come first, since attributes are parsed from the aligned offset behind
  // it. After the first failed append the rest are skipped.
  bool ok = nlmsg_append(msg, &frh, sizeof(frh), NLMSG_ALIGNTO) == 0 &&
            nla_put_u32(msg, FRA_PRIORITY, rule.priority) == 0 &&
            nla_put_u32(msg, FRA_TABLE, rule.table) == 0;
  // The attribute holds just the four address bytes; the prefix length went into the header above.
  // A rule without `src` sends neither, which means from all.
  if (ok && rule.src) ok = nla_put(msg, FRA_SRC, 4, rule.src->addr().bytes().data()) == 0;
  if (ok && rule.dst) ok = nla_put(msg, FRA_DST, 4, rule.dst->addr().bytes().data()) == 0;
  if (ok && rule.suppress_prefixlen) {
    ok = nla_put_u32(msg, FRA_SUPPRESS_PREFIXLEN, *rule.suppress_prefixlen) == 0;
  }
  if (!ok) {
    nlmsg_free(msg);
    return nullptr;
  }
  return msg;
}

// Collects the table-lookup rules of a dump.
int OnRule(nl_msg* msg, void* arg) {
  auto* out = static_cast<std::vector<NetlinkRule>*>(arg);
  nlmsghdr* hdr = nlmsg_hdr(msg);
  // NL_SKIP drops this one message and lets the dump go on.
  if (hdr->nlmsg_type != RTM_NEWRULE) return NL_SKIP;
  const auto* frh = static_cast<const fib_rule_hdr*>(nlmsg_data(hdr));
  if (frh->family != AF_INET || frh->action != FR_ACT_TO_TBL) return NL_SKIP;
  // Indexed by attribute type, hence the extra element; the zero fill leaves absent attributes
  // null.
  nlattr* tb[FRA_MAX + 1] = {};
  if (nlmsg_parse(hdr, sizeof(fib_rule_hdr), tb, FRA_MAX, nullptr) < 0) return NL_SKIP;
  NetlinkRule rule;
  // The attribute holds the full 32-bit table number, so it wins over the header's single byte.
  rule.table = tb[FRA_TABLE] ? nla_get_u32(tb[FRA_TABLE]) : frh->table;
  if (tb[FRA_PRIORITY]) rule.priority = nla_get_u32(tb[FRA_PRIORITY]);
  auto prefix = [](nlattr* a, uint8_t len) -> std::optional<base::IPPrefix> {
    // An absent selector means the rule applies to all addresses, so it stays none.
    if (!a || nla_len(a) != 4) return std::nullopt;
    const auto* b = static_cast<const uint8_t*>(nla_data(a));
    return base::IPPrefix(base::IPAddr::V4({b[0], b[1], b[2], b[3]}), len);
  };
  rule.src = prefix(tb[FRA_SRC], frh->src_len);
  rule.dst = prefix(tb[FRA_DST], frh->dst_len);
  // The kernel reports "no suppression" as all ones.
  if (tb[FRA_SUPPRESS_PREFIXLEN]) {
    uint32_t v = nla_get_u32(tb[FRA_SUPPRESS_PREFIXLEN]);
    if (v != 0xffffffffu) rule.suppress_prefixlen = v;
  }
  out->push_back(std::move(rule));
  return NL_OK;
}

}  // namespace

Result<std::vector<NetlinkRoute>> RouteNetlink::Routes4(uint32_t table) {
  nl_cache* raw = nullptr;
  if (int err = rtnl_route_alloc_cache(sock_->sock.get(), AF_INET, 0, &raw); err < 0) {
    return std::unexpected(NlError(err));
  }
  CachePtr cache(raw);
  std::vector<NetlinkRoute> out;
  for (nl_object* obj = nl_cache_get_first(cache.get()); obj; obj = nl_cache_get_next(obj)) {
    auto* r = reinterpret_cast<rtnl_route*>(obj);
    if (rtnl_route_get_table(r) != table) continue;
    NetlinkRoute route;
    route.table = table;
    route.metric = rtnl_route_get_priority(r);
    // A zero-length prefix is left out so that the default route has one form, an empty `dst`,
    // however it was reported.
    if (auto d = PrefixFrom(rtnl_route_get_dst(r)); d && d->bits() > 0) route.dst = d;
    route.pref_src = AddrFrom(rtnl_route_get_pref_src(r));
    // Only the first next hop of a multipath route is reported. Without any, `link` stays 0 and
    // `gateway` none.
    if (rtnl_route_get_nnexthops(r) > 0) {
      rtnl_nexthop* nh = rtnl_route_nexthop_n(r, 0);
      route.link = rtnl_route_nh_get_ifindex(nh);
      route.gateway = AddrFrom(rtnl_route_nh_get_gateway(nh));
    }
    out.push_back(std::move(route));
  }
  return out;
}

Result<void> RouteNetlink::ReplaceRoute(const NetlinkRoute& r) {
  auto route = RouteFor(r);
  if (!route) return std::unexpected(route.error());
  rtnl_route_set_scope(route->get(), RT_SCOPE_LINK);
  rtnl_route_set_protocol(route->get(), RTPROT_BOOT);
  if (r.pref_src) {
    // The preferred source is a single host address, hence the full 32 bits.
    NlAddrPtr src = BuildAddr(*r.pref_src, 32);
    if (!src) return fail("out of memory");
    if (int err = rtnl_route_set_pref_src(route->get(), src.get()); err < 0) {
      return std::unexpected(NlError(err));
    }
  }
  rtnl_nexthop* nh = rtnl_route_nh_alloc();
  if (!nh) return fail("out of memory");
  rtnl_route_nh_set_ifindex(nh, r.link);
  rtnl_route_add_nexthop(route->get(), nh);  // the route owns it from here
  // NLM_F_REPLACE overwrites a route with the same destination, table and metric; libnl adds the
  // create flag itself, so a missing route is added.
  if (int err = rtnl_route_add(sock_->sock.get(), route->get(), NLM_F_REPLACE); err < 0) {
    return std::unexpected(NlError(err));
  }
  return {};
}

Result<void> RouteNetlink::DeleteRoute(const NetlinkRoute& r) {
  auto route = RouteFor(r);
  if (!route) return std::unexpected(route.error());
  // ReplaceRoute installs routes as RTPROT_BOOT, and a new libnl route object defaults to another
  // protocol, which would keep the kernel from matching them.
  rtnl_route_set_protocol(route->get(), RTPROT_UNSPEC);  // any protocol
  if (int err = rtnl_route_delete(sock_->sock.get(), route->get(), 0); err < 0) {
    return std::unexpected(NlError(err));
  }
  return {};
}

Result<std::vector<NetlinkRule>> RouteNetlink::Rules4() {
  fib_rule_hdr frh{};
  frh.family = AF_INET;
  nl_sock* sock = sock_->sock.get();
  // The family in the header limits the dump to IPv4 rules. This call only sends the request; the
  // replies are read by nl_recvmsgs below.
  if (int err = nl_send_simple(sock, RTM_GETRULE, NLM_F_DUMP, &frh, sizeof(frh)); err < 0) {
    return std::unexpected(NlError(err));
  }
  using CbPtr = std::unique_ptr<nl_cb, Freer<nl_cb, nl_cb_put>>;
  CbPtr own(nl_socket_get_cb(sock));  // a counted reference
  // The handler goes on a copy, so the socket's own callbacks stay unchanged for later calls and
  // never hold a pointer to the local `rules`.
  CbPtr cb(nl_cb_clone(own.get()));
  if (!cb) return fail("out of memory");
  std::vector<NetlinkRule> rules;
  nl_cb_set(cb.get(), NL_CB_VALID, NL_CB_CUSTOM, OnRule, &rules);
  // Reads until the dump is complete and runs OnRule for each valid message, which appends to
  // `rules` in the order received.
  if (int err = nl_recvmsgs(sock, cb.get()); err < 0) return std::unexpected(NlError(err));
  return rules;
}

Result<void> RouteNetlink::AddRule(const NetlinkRule& rule) {
  // Without NLM_F_EXCL, adding an identical rule would not be reported as kNetlinkExists.
  nl_msg* msg = RuleMessage(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, rule);
  if (!msg) return fail("out of memory");
  return SendSync(sock_->sock.get(), msg);
}

Result<void> RouteNetlink::DeleteRule(const NetlinkRule& rule) {
  // Carries the same fields as AddRule's request, so an entry listed by Rules4 can be passed back
  // to delete it.
  nl_msg* msg = RuleMessage(RTM_DELRULE, 0, rule);
  if (!msg) return fail("out of memory");
  return SendSync(sock_->sock.get(), msg);
}

}  // namespace tavelo::dataplane
