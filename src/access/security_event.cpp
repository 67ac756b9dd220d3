#include "access/security_event.h"

#include <fmt/format.h>

namespace tavelo::access {

void LogSecurityEvent(base::StructuredLogger& logger, std::string_view event,
                      std::string_view address, std::string_view component,
                      const SecurityEventFields& fields) {
  std::string msg = fmt::format("security_event event={} ip={}", event, address);
  for (const auto& [key, value] : fields) msg += fmt::format(" {}={}", key, value);
  msg += fmt::format(" component={}", component);
  logger.Warn(msg);
}

}  // namespace tavelo::access
