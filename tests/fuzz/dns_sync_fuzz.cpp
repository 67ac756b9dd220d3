// DNS sync replies from the coordinator, decoded as the client does and applied to the DNS
// state: nothing that passes the filters may carry a domain outside the plain form (it would
// reach the host resolver's files), and every stored forwarder has targets.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/json/json_reader.h"
#include "control/sync_records.h"
#include "dns/dns_names.h"
#include "dns/magic_dns_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto j = tavelo::base::ParseFirstJson(text);
  if (!j) return 0;
  tavelo::control::DNSSyncResponse reply;
  if (!tavelo::control::FromJson(*j, reply)) return 0;
  tavelo::dns::magicDNSState state;
  state.replaceDNSSync(reply);
  for (const auto& d : state.dnsSyncDomains()) {
    if (!tavelo::dns::isValidSyncDomain(d)) std::abort();
    if (auto f = state.matchForwarder(d); f && f->targets.empty()) std::abort();
  }
  if (state.dnsSyncVersion() != reply.version) std::abort();
  return 0;
}
