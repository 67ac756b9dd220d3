// URL parsing with the rules the coordinator URL checks rely on (scheme, optional
// user info, host with optional port, path, query, fragment; percent escapes checked),
// and the redaction of user info before a URL is echoed in a message.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace tavelo::base {

struct URL {
  std::string scheme;  // lower case
  std::string opaque;  // what follows "scheme:" when no "/" does
  bool has_user = false;
  std::string username;
  std::string password;
  std::string host;  // host or host:port, unescaped
  std::string path;
  std::string raw_query;
  std::string fragment;

  std::string Hostname() const;  // host without port and brackets
  std::string Port() const;      // digits after the last colon, or empty
};

// Errors read `parse "<url>": <reason>`, the URL shown without its user info.
Result<URL> ParseURL(std::string_view raw);

// The text with any "user:password@" part of its authority removed, for messages and
// logs: "https://u:p@host/x" gives "https://host/x".
std::string RedactURLUserinfo(std::string_view raw);

// The text with the password of its authority shown as "***", as an HTTP client names a URL
// in its errors: "https://u:p@host/x" gives "https://u:***@host/x". A user without a password
// is kept as it is.
std::string MaskURLPassword(std::string_view raw);

}  // namespace tavelo::base
