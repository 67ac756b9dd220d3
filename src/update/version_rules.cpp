/*
 * Holds small functions over version texts and times that fall back to a fixed answer instead of
 * reporting an error. Unreadable version parts count as 0, an unusable window counts as open, and
 * the parsers return nothing. compareSemver and parseHHMM both read numbers through Atoi, and
 * localTimeInWindow turns the clock into a minute of the day for windowOpenAt.
 */
#include "update/version_rules.h"

#include <fmt/format.h>
#include <time.h>

#include <charconv>
#include <cstdint>
#include <vector>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/text.h"

namespace tavelo::update {

namespace {

// Decimal integer as strconv.Atoi reads it (an optional sign); nothing when it doesn't parse.
std::optional<int64_t> Atoi(std::string_view s) {
  // from_chars takes a minus sign but no plus, so one plus is removed by hand and a second one is
  // refused.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The pointer check refuses trailing text such as 12a; a number too large for int64_t sets ec.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

int64_t PartValue(std::string_view part) {
  part = part.substr(0, part.find('-'));
  part = part.substr(0, part.find('+'));
  return Atoi(part).value_or(0);
}

}  // namespace

int compareSemver(std::string_view a, std::string_view b) {
  auto pa = base::Split(a, '.');
  auto pb = base::Split(b, '.');
  size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    int64_t x = i < pa.size() ? PartValue(pa[i]) : 0;
    int64_t y = i < pb.size() ? PartValue(pb[i]) : 0;
    if (x < y) return -1;
    if (x > y) return 1;
  }
  return 0;
}

std::optional<int> parseHHMM(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto h = Atoi(text.substr(0, colon));
  auto m = Atoi(text.substr(colon + 1));
  if (!h || !m || *h < 0 || *h > 23 || *m < 0 || *m > 59) return std::nullopt;
  return static_cast<int>(*h * 60 + *m);
}

bool windowOpenAt(std::string_view window, int now_min) {
  auto dash = window.find('-');
  if (dash == std::string_view::npos) return true;
  auto start = parseHHMM(window.substr(0, dash));
  auto end = parseHHMM(window.substr(dash + 1));
  if (!start || !end) return true;
  // 22:00-04:00 gives start 1320 and end 240: 23:30 (1410) meets the first test, 03:00 (180) the
  // second, noon (720) neither.
  if (*end < *start) return now_min >= *start || now_min < *end;
  return *start <= now_min && now_min < *end;
}

bool localTimeInWindow(std::string_view window, std::chrono::system_clock::time_point now) {
  time_t t = std::chrono::system_clock::to_time_t(now);
  struct tm local {};
  localtime_r(&t, &local);
  return windowOpenAt(window, local.tm_hour * 60 + local.tm_min);
}

bool plausibleReleaseVersion(std::string_view text) {
  if (text.empty() || text.size() > 32) return false;
  auto parts = base::Split(text, '.');
  if (parts.size() < 2 || parts.size() > 4) return false;
  for (auto p : parts)
    if (!base::IsASCIIDigits(p)) return false;
  return true;
}

std::string newBootID(std::chrono::system_clock::time_point now) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::string hex = fmt::format("{:x}", static_cast<uint64_t>(ns));
  // The tail is kept because its digits change fastest.
  if (hex.size() > 8) return hex.substr(hex.size() - 8);
  return std::string(8 - hex.size(), '0') + hex;
}

std::string FormatRFC3339Seconds(std::chrono::system_clock::time_point t) {
  // floor rounds towards the past even before 1970, where a plain cast would round up.
  return base::FormatRFC3339Nano(std::chrono::floor<std::chrono::seconds>(t));
}

std::optional<std::chrono::system_clock::time_point> parseRFC3339OrNone(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto t = base::ParseRFC3339(text);
  // The zero time counts as not set, like an empty text.
  if (!t || *t == base::ZeroTime) return std::nullopt;
  return *t;
}

}  // namespace tavelo::update
