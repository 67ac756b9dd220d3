// What the exposure code can read of the mesh DNS: the hosts of the synced forwarders, for the
// strict exposure table to keep reachable. Start-up owns one meshDNSView and hands it to the
// mesh DNS task, which publishes its state into it once bound; the exposure runtime's DNS
// survival source reads it (dns::dnsExposureForwarderHosts). It lives in access because dns sits
// above access; dns's state implements dnsForwarderSource.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace tavelo::access {

class dnsForwarderSource {
 public:
  virtual ~dnsForwarderSource() = default;
  // The hosts of the synced conditional forwarders' targets.
  virtual std::vector<std::string> dnsForwarderTargetHosts() const = 0;
};

class meshDNSView {
 public:
  // Safe from any thread; a later call replaces the earlier source.
  void publish(std::shared_ptr<const dnsForwarderSource> source);
  // Empty until a source is published.
  std::vector<std::string> forwarderHosts() const;

 private:
  std::atomic<std::shared_ptr<const dnsForwarderSource>> source_;
};

}  // namespace tavelo::access
