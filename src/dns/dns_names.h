// Name rules shared by the mesh DNS components: normalising names and domains, matching a
// name against a domain, and the domain form accepted from the coordinator before a domain
// may reach the host resolver's settings.
#pragma once

#include <string>
#include <string_view>

namespace tavelo::dns {

// Trimmed, one trailing "." removed, lower case.
std::string normalizeDNSName(std::string_view name);
// Trimmed, every leading and trailing "." removed, lower case.
std::string normalizeDNSDomain(std::string_view domain);
// The name equals the domain or ends with "." followed by it.
bool matchesDNSDomain(std::string_view name, std::string_view domain);
// Labels of [a-z0-9_-], 1 to 63 bytes each, 253 bytes at most in all: a coordinator domain
// outside this form could carry a line break or "~." into the resolver's files.
bool isValidSyncDomain(std::string_view domain);

}  // namespace tavelo::dns
