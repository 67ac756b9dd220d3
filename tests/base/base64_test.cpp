#include "base/base64.h"

#include <gtest/gtest.h>

#include <numeric>
#include <optional>

namespace tavelo::base {
namespace {

std::string Text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

TEST(Base64Test, EncodesTheStandardAndUrlForms) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xfb\xff", "+/8="},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(Base64Encode(reinterpret_cast<const uint8_t*>(in.data()), in.size()), want);
  }
  EXPECT_EQ(Base64UrlEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(Base64UrlEncode(""), "");
}

TEST(Base64Test, KeyFormMatchesTheAllocatingOne) {
  std::array<uint8_t, 32> key;
  std::iota(key.begin(), key.end(), uint8_t(0xE0));
  const Base64Key32 text = Base64EncodeKey32(key);
  EXPECT_EQ(std::string(text.begin(), text.end()), Base64Encode(key.data(), key.size()));
  EXPECT_EQ(text.back(), '=');
}

// The decoder's answers, each checked against the Go standard library's StdEncoding.
TEST(Base64Test, DecodesAsPeersDo) {
  struct Case {
    std::string in;
    std::optional<std::string> out;  // nothing: an error
    size_t bad_byte = 0;
  };
  const Case cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm9v\r\nYmFy", "foobar"},  // line ends are skipped anywhere
      {"Zg=\n=", "f"},
      {"Zm9vYmFy\n", "foobar"},
      {"Zh==", "f"},  // bits left in the last character are ignored
      {"not base64!", std::nullopt, 3},
      {"Zg=", std::nullopt, 3},  // half the padding
      {"Zg", std::nullopt, 0},   // no padding
      {"Zm9vY", std::nullopt, 4},
      {"Zg==Zg==", std::nullopt, 4},  // text after the padding
      {"Zg===", std::nullopt, 4},
      {"=AAA", std::nullopt, 0},
      {"Z===", std::nullopt, 1},
      {"Zm9v-_", std::nullopt, 4},  // the URL alphabet is not the standard one
      {"Zg=\nx", std::nullopt, 3},
      {"Zg= =", std::nullopt, 2},
      {"AAAAAAAAAAA=AAAA", std::nullopt, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = Base64Decode(c.in);
    if (c.out) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(Text(*got), *c.out);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(),
                "illegal base64 data at input byte " + std::to_string(c.bad_byte));
    }
  }
}

TEST(Base64Test, DecodesTheUnpaddedUrlForm) {
  const std::pair<std::string, std::string> good[] = {
      {"AAEC_-8", std::string("\x00\x01\x02\xff\xef", 5)},
      {"YWJj", "abc"},
      {"YWI", "ab"},
      {"YQ", "a"},
      {"", ""},
  };
  for (const auto& [in, want] : good) {
    auto got = Base64UrlDecode(in);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(Text(*got), want) << in;
  }
  // Padding, the standard alphabet's "+" and "/", blanks and line breaks (which the standard
  // decoder skips), and a lone last character.
  for (std::string bad : {"YWI=", "YQ==", "A", "YWJjZ", "YW+j", "YW/j", "YW j", "YW\nJj", "YWJ\n"})
    EXPECT_FALSE(Base64UrlDecode(bad)) << bad;
}

TEST(Base64Test, RoundTripsEveryLength) {
  std::vector<uint8_t> data;
  for (int n = 0; n < 70; ++n) {
    auto back = Base64Decode(Base64Encode(data.data(), data.size()));
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, data);
    auto url_back = Base64UrlDecode(Base64UrlEncode(data.data(), data.size()));
    ASSERT_TRUE(url_back) << n;
    EXPECT_EQ(*url_back, data);
    data.push_back(uint8_t(n * 37 + 11));
  }
}

}  // namespace
}  // namespace tavelo::base
