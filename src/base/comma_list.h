// Comma-separated settings and small list normalisers shared by several subsystems
// (allowed SSH users, metrics allow-list, ACME domains, relay lists).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavelo::base {

// Splits at every comma, trims each item, drops empty items; order and repeats kept.
std::vector<std::string> ParseList(std::string_view text);
// The same rule, for the ACME domain list.
std::vector<std::string> parseDomains(std::string_view text);
// Drops empty texts and later repeats (exact comparison), keeping input order.
std::vector<std::string> DedupeStrings(const std::vector<std::string>& items);
// Each item trimmed, items empty after trimming left out; repeats kept.
std::vector<std::string> normalizeList(const std::vector<std::string>& items);

}  // namespace tavelo::base
