// Go's text formatting helpers that messages and logs depend on byte for byte.
#pragma once

#include <string>
#include <string_view>

namespace tavelo::base {

// strconv.Quote (the %q verb): double quotes around `s`, with backslash escapes for quotes,
// backslashes, non-printable runes (\a \b \f \n \r \t \v, \xHH, \uHHHH, \UHHHHHHHH) and
// invalid UTF-8 bytes (\xHH); printable non-ASCII runes stay as they are.
std::string GoQuote(std::string_view s);

// unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool GoIsPrint(char32_t r);

}  // namespace tavelo::base
