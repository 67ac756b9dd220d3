// How a failed OpenSSL call becomes an error text: the one reading of OpenSSL's error queue
// for base/crypto and the TLS server. No OpenSSL type appears here.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace tavelo::base {

// The oldest error OpenSSL queued on this thread, as text, or `fallback` when none was
// queued. The queue is cleared either way, so a later failure never reports a stale cause.
std::string TakeOpenSslError(std::string_view fallback);

// fail("<what>: <oldest queued error>"), or fail("<what>") when none was queued.
std::unexpected<Error> OpenSslFail(std::string_view what);

}  // namespace tavelo::base
