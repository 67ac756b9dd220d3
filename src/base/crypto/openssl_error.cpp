/*
 * Turns the oldest entry of OpenSSL's per-thread error queue into text and empties the queue, with
 * OpenSslFail putting the caller's own words in front of that text.
 */
#include "base/crypto/openssl_error.h"

#include <openssl/err.h>

namespace tavelo::base {

std::string TakeOpenSslError(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

std::unexpected<Error> OpenSslFail(std::string_view what) {
  std::string cause = TakeOpenSslError("");
  if (cause.empty()) return fail(std::string(what));
  return fail(std::string(what) + ": " + cause);
}

}  // namespace tavelo::base
