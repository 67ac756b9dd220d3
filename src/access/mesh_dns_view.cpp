/*
 * Swaps the forwarder source atomically; a reader's own shared_ptr keeps a replaced source alive
 * during its call.
 */
#include "access/mesh_dns_view.h"

namespace tavelo::access {

void meshDNSView::publish(std::shared_ptr<const dnsForwarderSource> source) {
  source_.store(std::move(source));
}

std::vector<std::string> meshDNSView::forwarderHosts() const {
  auto s = source_.load();
  if (!s) return {};
  return s->dnsForwarderTargetHosts();
}

}  // namespace tavelo::access
