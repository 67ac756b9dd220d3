// The start-up check of the coordinator URL: https, or http only when plain HTTP is
// explicitly allowed. Echoed URLs never show their user info.
#pragma once

#include <string_view>

#include "base/result.h"

namespace tavelo::core {

// Blank text passes (validation reports a missing URL).
Result<void> ValidateCoordinatorURL(std::string_view url, bool allow_insecure);

}  // namespace tavelo::core
