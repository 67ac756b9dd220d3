// DNS messages from the network through the server's decision: a state with mesh names, a zone
// with wildcards and a CNAME chain, and a forwarder. Every local reply must parse again and
// echo the query's ID; a REFUSED reply exists only when the question parses.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "dns/dns_message.h"
#include "dns/magic_dns_state.h"

namespace {

using namespace tavelo::dns;

magicDNSState& State() {
  static magicDNSState* state = [] {
    auto* s = new magicDNSState();
    MagicDNSRecords records;
    records["node1.tavelo.mesh"] = {tavelo::base::IPAddr::Parse("100.64.0.9"),
                                    tavelo::base::IPAddr::Parse("fd74:6176:656c::9")};
    s->replace(records);
    tavelo::control::DNSSyncResponse sync;
    sync.full = true;
    tavelo::control::DNSSyncZone zone;
    zone.domain = "corp.example";
    zone.enabled = true;
    auto rec = [](std::string name, std::string type, std::string content) {
      tavelo::control::DNSSyncRecord r;
      r.name = std::move(name);
      r.type = std::move(type);
      r.content = std::move(content);
      r.ttl = 60;
      r.enabled = true;
      return r;
    };
    zone.records = std::vector<tavelo::control::DNSSyncRecord>{
        rec("@", "A", "192.0.2.1"), rec("*.dev", "AAAA", "2001:db8::1"),
        rec("web", "CNAME", "app.corp.example"), rec("app", "CNAME", "web.corp.example"),
        rec("peer", "CNAME", "node1.tavelo.mesh")};
    sync.zones = std::vector<tavelo::control::DNSSyncZone>{zone};
    tavelo::control::DNSSyncForwarder fwd;
    fwd.domain = "lan.example";
    fwd.enabled = true;
    fwd.targets = R"(["192.0.2.53:53"])";
    sync.forwarders = std::vector<tavelo::control::DNSSyncForwarder>{fwd};
    s->replaceDNSSync(sync);
    return s;
  }();
  return *state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> msg(data, size);
  auto res = State().resolveDNSQuery(msg, "tavelo.mesh", 30, {"192.0.2.1:53"}, true);
  auto question = ParseFirstQuestion(msg);
  auto refused = buildDNSResponseHeaderRefused(msg);
  if (refused && !question) std::abort();
  if (res.kind == dnsResolveLocal) {
    auto h = ParseDNSHeader(AsBytes(res.response));
    auto q = ParseFirstQuestion(AsBytes(res.response));
    if (!h || !q || !h->response() || h->id != uint16_t(data[0] << 8 | data[1])) std::abort();
    if (q->name.size() != question->name.size()) std::abort();
  }
  if (res.kind == dnsResolveForward && res.upstreams.empty()) std::abort();
  return 0;
}
