// Security events: one warn line of the agent's log in a fixed text form that the fail2ban
// filters read to ban the offending address. Raised by the accept limiter, the connection
// receive path, the service bridge and peer discovery.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/logger.h"

namespace tavelo::access {

// Extra fields of an event, each value already in its plain text form.
using SecurityEventFields = std::vector<std::pair<std::string, std::string>>;

// Writes "security_event event=<event> ip=<address> <key>=<value>... component=<component>"
// through `logger.Warn` with no fields. In the values, white space and '=' become '_';
// nothing else is changed.
// A value as an event carries it: white space and '=' become '_'. Other lines that carry a
// peer's text (an error, an advertised address) pass it through this too, so that it can never
// read as an event to the ban filters, which match anywhere in a line.
std::string SecurityEventValue(std::string_view v);

void LogSecurityEvent(base::StructuredLogger& logger, std::string_view event,
                      std::string_view address, std::string_view component,
                      const SecurityEventFields& fields);

}  // namespace tavelo::access
