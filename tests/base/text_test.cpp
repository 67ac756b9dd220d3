#include "base/text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>

namespace tavelo::base {
namespace {

TEST(TextTest, TrimSpaceTakesUnicodeWhiteSpace) {
  const std::pair<const char*, const char*> cases[] = {
      {"  a b \t\n", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},      // U+00A0 and U+3000
      {"\xC2\x85x\xE2\x80\xA8", "x"},      // U+0085 and U+2028
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // U+200B is not white space
      {"x\xFF ", "x\xFF"},                 // invalid bytes are kept
      {" \xA0", "\xA0"},                   // a lone continuation byte is not U+00A0
      {"\v\f\r", ""},
      {"", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(TrimSpace(in), want) << in;
}

TEST(TextTest, CaseFolding) {
  EXPECT_EQ(FoldLower("BLOC\xE2\x84\xAA-INBOUND"), "block-inbound");  // KELVIN SIGN
  EXPECT_EQ(FoldLower("STR\xC4\xB0"
                      "CT"),
            "strict");                                 // I WITH DOT ABOVE
  EXPECT_EQ(FoldLower("Caf\xC3\x89"), "caf\xC3\x89");  // other letters kept
  EXPECT_TRUE(EqualFoldASCII("LocalHost", "localhost"));
  EXPECT_TRUE(EqualFoldASCII("localho\xC5\xBFt", "localhost"));  // LONG S folds with s
  EXPECT_FALSE(EqualFoldASCII("localhos", "localhost"));
  EXPECT_FALSE(EqualFoldASCII("localhostt", "localhost"));
  EXPECT_FALSE(EqualFoldASCII("l\xC4\xB0", "li"));  // U+0130 does not fold with i
  EXPECT_EQ(ToUpperASCII("agent-x"), "AGENT-X");
}

TEST(TextTest, SplitKeepsEmptyItems) {
  EXPECT_EQ(Split("", ','), std::vector<std::string_view>{""});
  EXPECT_EQ(Split("a,,b,", ','), (std::vector<std::string_view>{"a", "", "b", ""}));
  EXPECT_TRUE(IsASCIIDigits("0123"));
  EXPECT_FALSE(IsASCIIDigits(""));
  EXPECT_FALSE(IsASCIIDigits("1a"));
}

TEST(TextTest, TrimBracketsAnyOrEnclosing) {
  struct Case {
    const char* in;
    const char* any;        // BracketTrim::kAny
    const char* enclosing;  // BracketTrim::kEnclosing
  };
  const Case cases[] = {
      {"[::1]", "::1", "::1"},
      {"[[fe80::1]]", "fe80::1", "fe80::1"},
      {"::1", "::1", "::1"},
      {"]::1[", "::1", "]::1["},  // only the any rule takes brackets the wrong way round
      {"[]", "", ""},
      {"[a]b]", "a]b", "a]b"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimBrackets(c.in), c.any) << c.in;
    EXPECT_EQ(TrimBrackets(c.in, BracketTrim::kEnclosing), c.enclosing) << c.in;
  }
}

TEST(TextTest, HexValue) {
  const std::pair<char, int> cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'F', 15},
                                        {'f', 15}, {'g', -1}, {'G', -1}, {' ', -1},
                                        {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}};
  for (auto [c, want] : cases) EXPECT_EQ(HexValue(c), want) << c;
}

TEST(TextTest, PercentDecode) {
  struct Case {
    const char* in;
    std::optional<std::string> keep_plus;   // a request path
    std::optional<std::string> plus_space;  // a query string
  };
  const Case cases[] = {
      {"/a%20b", "/a b", "/a b"},
      {"a+b", "a+b", "a b"},
      {"%2B+", "++", "+ "},
      {"%4e%4E", "NN", "NN"},
      {"%00", std::string(1, '\0'), std::string(1, '\0')},
      {"%", std::nullopt, std::nullopt},
      {"ab%4", std::nullopt, std::nullopt},  // one digit short at the end
      {"%zz", std::nullopt, std::nullopt},
      {"%%41", std::nullopt, std::nullopt},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PercentDecode(c.in), c.keep_plus) << c.in;
    EXPECT_EQ(PercentDecode(c.in, PlusAs::kSpace), c.plus_space) << c.in;
  }
}

TEST(TextTest, ErrnoTextIsTheCLibrarysText) {
  EXPECT_EQ(ErrnoText(ENOENT), "No such file or directory");
  EXPECT_EQ(ErrnoText(EMFILE), "Too many open files");
}

}  // namespace
}  // namespace tavelo::base
