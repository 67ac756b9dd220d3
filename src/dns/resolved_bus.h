// The one sd-bus adapter: the method calls the host-resolver set-up makes on systemd-resolved
// over the system bus. The connection is opened on first use and kept for the process; one
// caller at a time uses it. Nothing outside resolved_bus.cpp sees sd-bus types.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tavelo::dns {

class ResolvedBus {
 public:
  ResolvedBus();
  ~ResolvedBus();
  ResolvedBus(const ResolvedBus&) = delete;
  ResolvedBus& operator=(const ResolvedBus&) = delete;

  // The calls below connect first when needed ("connect system bus: <cause>") and hold the
  // bus for their own duration; a failed call gives the bus's error text.
  Result<std::string> GetLink(int32_t ifindex);
  Result<> SetDNS(const std::string& link, int32_t family, const std::vector<uint8_t>& addr);
  Result<> SetDomains(const std::string& link,
                      const std::vector<std::pair<std::string, bool>>& domains);
  Result<> SetDefaultRoute(const std::string& link, bool on);
  Result<> SetDNSSEC(const std::string& link, const std::string& mode);
  Result<> SetDNSOverTLS(const std::string& link, const std::string& mode);
  Result<> FlushCaches();

  // Holds the bus for a sequence of calls made by one task.
  std::unique_lock<std::mutex> Lock() { return std::unique_lock(mu_); }

 private:
  Result<> Connect();
  struct Impl;
  std::mutex mu_;  // guards impl_: one task at a time on the connection
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavelo::dns
