/*
 * Plain string rules for names and domains; matching compares bytes as given, so both sides need
 * normalising first.
 */
#include "dns/dns_names.h"

#include "base/text.h"

namespace tavelo::dns {

std::string normalizeDNSName(std::string_view name) {
  name = base::TrimSpace(name);
  // Only one dot goes: "host.." becomes "host.".
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return base::ToLowerASCII(name);
}

std::string normalizeDNSDomain(std::string_view domain) {
  domain = base::TrimSpace(domain);
  while (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
  while (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  return base::ToLowerASCII(domain);
}

bool matchesDNSDomain(std::string_view name, std::string_view domain) {
  if (name == domain) return true;
  // The dot before the suffix keeps "notexample.com" from matching "example.com", while
  // "a.example.com" does match.
  return name.size() > domain.size() && name.ends_with(domain) &&
         name[name.size() - domain.size() - 1] == '.';
}

bool isValidSyncDomain(std::string_view domain) {
  if (domain.empty() || domain.size() > 253) return false;
  size_t label = 0;
  for (char c : domain) {
    if (c == '.') {
      // Catches a leading or doubled dot; the final return catches a trailing one. Upper case is
      // rejected, not folded.
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

}  // namespace tavelo::dns
