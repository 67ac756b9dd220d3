#include "access/security_event.h"

#include <fmt/format.h>

namespace tavelo::access {

// Values may carry a peer's text (an error, a name): without blanks or '=' it can never
// read as a second "key=value" pair, or a second event, to the ban filters.
std::string SecurityEventValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '=')
      c = '_';
  }
  return out;
}

void LogSecurityEvent(base::StructuredLogger& logger, std::string_view event,
                      std::string_view address, std::string_view component,
                      const SecurityEventFields& fields) {
  std::string msg = fmt::format("security_event event={} ip={}", event, address);
  for (const auto& [key, value] : fields)
    msg += fmt::format(" {}={}", key, SecurityEventValue(value));
  msg += fmt::format(" component={}", component);
  logger.Warn(msg);
}

}  // namespace tavelo::access
