#include "base/text.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tavelo::base
