/*
 * Turns comma-separated text into trimmed, non-empty items and tidies existing lists, either
 * trimming each entry or removing exact repeats; each result owns its strings.
 */
#include "base/comma_list.h"

#include <unordered_set>

#include "base/text.h"

namespace tavelo::base {

std::vector<std::string> ParseList(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  for (std::string_view item : Split(text, ',')) {
    item = TrimSpace(item);
    if (!item.empty()) out.emplace_back(item);
  }
  return out;
}

std::vector<std::string> parseDomains(std::string_view text) { return ParseList(text); }

std::vector<std::string> DedupeStrings(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (const std::string& s : items) {
    // The views in `seen` point into `items`, which stays unchanged; views into `out` could dangle
    // once it grows and moves short strings.
    if (s.empty() || !seen.insert(s).second) continue;
    out.push_back(s);
  }
  return out;
}

std::vector<std::string> normalizeList(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const std::string& s : items) {
    std::string_view t = TrimSpace(s);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

}  // namespace tavelo::base
