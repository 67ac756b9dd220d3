/*
 * Trims and parses one URL text, then decides by its scheme and host alone.
 */
#include "core/config/coordinator_url.h"

#include "base/net/url.h"
#include "base/text.h"

namespace tavelo::core {

Result<void> ValidateCoordinatorURL(std::string_view url, bool allow_insecure) {
  std::string_view trimmed = base::TrimSpace(url);
  if (trimmed.empty()) return {};
  auto u = base::ParseURL(trimmed);
  if (!u) return fail(u.error(), "invalid coordinator url");
  // Tested before the scheme, since an https URL without a host would otherwise pass.
  if (u->scheme.empty() || u->host.empty())
    return fail("coordinator url must include scheme and host");
  if (u->scheme == "https") return {};
  if (u->scheme == "http" && allow_insecure) return {};
  return fail("coordinator url must use https");
}

}  // namespace tavelo::core
