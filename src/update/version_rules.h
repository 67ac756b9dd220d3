// The small rules of the self-update that read versions and times: version order, the
// maintenance window, the shape of a release version and the boot id.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tavelo::update {

// -1, 0 or 1. Parts split at "."; each part's number is the decimal before its first "-" and
// then "+"; missing or unparsable parts count 0 (so 1.2.3-rc1 equals 1.2.3, 1.2 equals 1.2.0).
int compareSemver(std::string_view a, std::string_view b);

// "HH:MM" as minute of the day (hour 0..23, minute 0..59; 7:5 is 07:05), else nothing.
std::optional<int> parseHHMM(std::string_view text);

// Whether `minute_of_day` lies in the window "HH:MM-HH:MM" (end excluded; a window whose end
// is before its start crosses midnight; equal ends never open). An unusable window is open.
bool windowOpenAt(std::string_view window, int minute_of_day);
// The same at `now` on the host's local clock.
bool localTimeInWindow(std::string_view window, std::chrono::system_clock::time_point now);

// 1 to 32 characters, 2 to 4 dot-separated parts of digits only (1.2, 0.9.250.126).
bool plausibleReleaseVersion(std::string_view text);

// 8 lower-case hex digits: the last 8 of the Unix time in nanoseconds, zero-padded.
std::string newBootID(std::chrono::system_clock::time_point now);

// RFC 3339 in UTC with whole seconds ("2026-01-02T15:04:05Z").
std::string FormatRFC3339Seconds(std::chrono::system_clock::time_point t);
// Parses RFC 3339; empty or unparsable text gives nothing.
std::optional<std::chrono::system_clock::time_point> parseRFC3339OrNone(std::string_view text);

}  // namespace tavelo::update
