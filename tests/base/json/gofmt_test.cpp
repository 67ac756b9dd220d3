#include "base/json/gofmt.h"

#include <gtest/gtest.h>

namespace tavelo::base {
namespace {

TEST(GoQuoteTest, MatchesGoStrconvQuote) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"<a>&'", R"("<a>&'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x98\x83 \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x98\x83 \xf0\x9f\x98\x80\""},
      {"\xc2\xa0", R"("\u00a0")"},      // no-break space: a separator, not printable
      {"\xc2\xad", R"("\u00ad")"},      // soft hyphen: a format character
      {"\xe2\x80\xa8", R"("\u2028")"},  // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},  // byte order mark
      {"\xee\x80\x80", R"("\ue000")"},  // private use
      {"\xcd\xb8", R"("\u0378")"},      // unassigned
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"\xf0\x9d\x85\xb3", R"("\U0001d173")"},  // musical format character
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},     // a real U+FFFD is printable
      {"\xff", R"("\xff")"},
      {"a\xc3(", R"("a\xc3(")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate: three bad bytes
      {"\xf0\x9f\x98", R"("\xf0\x9f\x98")"},  // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong slash
  };
  for (const auto& c : cases) EXPECT_EQ(GoQuote(c.in), c.want) << c.want;
}

TEST(GoQuoteTest, PrintableClassesFollowUnicodeCategories) {
  EXPECT_TRUE(GoIsPrint(' '));
  EXPECT_FALSE(GoIsPrint(0x3000));  // ideographic space
  EXPECT_TRUE(GoIsPrint(0x4E2D));   // CJK letter
  EXPECT_TRUE(GoIsPrint(0x0301));   // combining mark
  EXPECT_FALSE(GoIsPrint(0x200B));  // zero width space (format)
  EXPECT_FALSE(GoIsPrint(0x10FFFF));
  EXPECT_FALSE(GoIsPrint(0x110000));
}

}  // namespace
}  // namespace tavelo::base
