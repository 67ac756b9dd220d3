// The time values of coordinator records. Go's zero time (the first instant of year 1, UTC) lies
// outside what a nanosecond time_point can hold, so it is kept as the sentinel kZeroTime.
#pragma once

#include <chrono>

#include "base/json/json_writer.h"

namespace tavelo::control {

using Time = std::chrono::system_clock::time_point;
inline constexpr Time kZeroTime = base::ZeroTime;

}  // namespace tavelo::control
