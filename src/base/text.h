// Small text helpers with the exact rules the settings and normalisers rely on: white
// space as Unicode defines it, and case folding for comparisons against ASCII words.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavelo::base {

// Removes leading and trailing Unicode white space (ASCII blanks, U+0085, U+00A0 and the
// Unicode space separators), as operators' tools commonly do.
std::string_view TrimSpace(std::string_view s);

// Which brackets TrimBrackets removes.
enum class BracketTrim {
  kAny,        // every '[' and ']' at either end
  kEnclosing,  // only '['s at the front and ']'s at the back ("]x[" stays)
};

// Removes the brackets around an IPv6 literal ("[::1]" -> "::1").
std::string_view TrimBrackets(std::string_view s, BracketTrim which = BracketTrim::kAny);

// Lower-cases ASCII letters and the two non-ASCII letters whose lower case is ASCII
// (U+212A KELVIN SIGN -> k, U+0130 -> i); other bytes are kept. Enough for every
// comparison of the result against an ASCII word.
std::string FoldLower(std::string_view s);

// Case-insensitive equality under Unicode simple folding, for a pattern that is ASCII.
bool EqualFoldASCII(std::string_view s, std::string_view ascii_pattern);

std::string ToUpperASCII(std::string_view s);
std::string ToLowerASCII(std::string_view s);

// Lower-case hex digits, two per byte.
std::string HexEncode(std::span<const uint8_t> bytes);

// The value of one hex digit of either case; -1 for any other byte.
int HexValue(char c);

// Whether PercentDecode reads "+" as a space, as a query string writes it.
enum class PlusAs { kPlus, kSpace };

// "%XX" escapes decoded to their bytes, everything else kept; none when a "%" is not
// followed by two hex digits.
std::optional<std::string> PercentDecode(std::string_view s, PlusAs plus = PlusAs::kPlus);

// The C library's text for an errno value ("No such file or directory").
std::string ErrnoText(int err);

// Splits at every occurrence of `sep` (so "" gives one empty item).
std::vector<std::string_view> Split(std::string_view s, char sep);

bool IsASCIIDigits(std::string_view s);  // non-empty and only 0-9

// At most `max_bytes` of `s`, cut back to a UTF-8 character boundary: host texts (release
// files, firmware fields, interface names) are capped before they leave the agent.
std::string_view CapText(std::string_view s, size_t max_bytes);

}  // namespace tavelo::base
