// Parsers of number, boolean and duration texts with the exact rules and messages that
// operators of the agent's settings see: command-line integers may carry a base prefix,
// environment integers are plain decimals, durations are unit sequences like "1h30m".
// Used by the settings loader and its flag parser.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tavelo::core {

// A command-line integer: optional sign, optional base prefix (0x, 0o, 0b, or a leading 0
// for octal), underscores between digits, within 32 bits. Errors are "parse error" or
// "value out of range".
Result<int32_t> ParseFlagInt(std::string_view s);

// An environment integer: optional sign and decimal digits within 32 bits. Errors read
// `strconv.Atoi: parsing "<s>": invalid syntax` (or `value out of range`).
Result<int32_t> ParseDecimalInt(std::string_view s);

// 1, t, T, TRUE, true, True / 0, f, F, FALSE, false, False. Error:
// `strconv.ParseBool: parsing "<s>": invalid syntax`.
Result<bool> ParseBoolWord(std::string_view s);

// An optionally signed sequence of decimal numbers with units (ns, us, µs, ms, s, m, h),
// or a bare "0". Errors read `time: invalid duration "<s>"`, `time: missing unit in
// duration "<s>"` or `time: unknown unit "<u>" in duration "<s>"`.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// The canonical text of a duration: "24h0m0s", "10s", "1.5ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace tavelo::core
