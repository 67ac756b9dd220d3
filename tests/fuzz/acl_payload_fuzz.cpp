// The coordinator's ACL payload as the sync applies it: the reply body is decoded as the
// client decodes it, applied to a store, and packets are judged. The bytes after the first NUL
// are one more packet. The indexed verdict must equal the plain walk on every packet.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "access/acl_store.h"
#include "base/json/json_reader.h"
#include "base/net/ip_addr.h"
#include "base/net/packet_headers.h"
#include "control/sync_records.h"

namespace {

using tavelo::access::aclDecision;
using tavelo::access::aclStore;
using Bytes = std::vector<uint8_t>;

Bytes V4(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst, uint8_t proto, uint16_t port) {
  Bytes p(28, 0);
  p[0] = 0x45;
  p[9] = proto;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  p[22] = uint8_t(port >> 8);
  p[23] = uint8_t(port);
  return p;
}

void Same(const aclDecision& a, const aclDecision& b) {
  if (a.Allowed != b.Allowed || a.PolicyID != b.PolicyID || a.ContextID != b.ContextID ||
      a.RuleAction != b.RuleAction || a.Matched != b.Matched)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  std::string_view body = input.substr(0, nul);
  auto j = tavelo::base::ParseFirstJson(body);
  if (!j) return 0;
  tavelo::control::ACLSyncResponse payload;
  if (!FromJson(*j, payload)) return 0;

  aclStore store;
  if (!store.Update(payload)) std::abort();  // the first payload is always applied
  if (store.Update(payload)) std::abort();   // and the same one never again

  std::vector<Bytes> packets = {
      V4({100, 64, 0, 1}, {100, 64, 0, 2}, 6, 22),    V4({100, 64, 0, 5}, {100, 64, 0, 9}, 17, 53),
      V4({100, 64, 0, 9}, {192, 168, 1, 10}, 6, 443), V4({10, 0, 0, 1}, {100, 64, 0, 1}, 1, 0),
      V4({100, 64, 0, 2}, {100, 64, 0, 1}, 47, 0),
  };
  if (nul != std::string_view::npos) packets.emplace_back(data + nul + 1, data + size);
  for (const Bytes& p : packets) {
    const auto headers = tavelo::base::parsePacket(p);
    Same(store.Evaluate(headers), store.EvaluateReference(headers));
  }

  // The site-gateway checks on the routes the payload kept.
  using tavelo::base::IPAddr;
  const std::string local = "node-1";
  const std::vector<std::string> senders = {"100.64.0.7"};
  for (const auto& r : store.LANRoutes()) {
    auto dst = IPAddr::Parse(r.destination);
    if (!dst) std::abort();  // normalised routes hold a readable destination
    (void)store.SiteGatewayRouteForDestination(*dst, 6, 443);
    (void)store.SiteGatewayForwardAllowed(IPAddr::V4({100, 64, 0, 9}), *dst, 6, 443, local);
    (void)store.SiteGatewayProviderReturnAllowed(*dst, IPAddr::V4({100, 64, 0, 9}), local);
    (void)store.SiteGatewayClientReturnAllowed(*dst, IPAddr::V4({100, 64, 0, 1}), senders);
  }
  return 0;
}
