#include "base/net/url.h"

#include <gtest/gtest.h>

namespace tavelo::base {
namespace {

TEST(URLTest, ParsesParts) {
  auto u = ParseURL("HTTPS://user:p%40ss@Coord.Example:8443/v1/x%20y?a=1#frag");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_TRUE(u->has_user);
  EXPECT_EQ(u->username, "user");
  EXPECT_EQ(u->password, "p@ss");
  EXPECT_EQ(u->host, "Coord.Example:8443");
  EXPECT_EQ(u->Hostname(), "Coord.Example");
  EXPECT_EQ(u->Port(), "8443");
  EXPECT_EQ(u->path, "/v1/x y");
  EXPECT_EQ(u->raw_query, "a=1");
  EXPECT_EQ(u->fragment, "frag");

  auto v6 = ParseURL("https://[fe80::1%25eth0]:443/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->Hostname(), "fe80::1%eth0");
  EXPECT_EQ(v6->Port(), "443");

  auto opaque = ParseURL("mailto:ops@example.com");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->opaque, "ops@example.com");
  EXPECT_EQ(opaque->host, "");

  auto no_port = ParseURL("https://c.example:");
  ASSERT_TRUE(no_port);
  EXPECT_EQ(no_port->Port(), "");
  EXPECT_EQ(no_port->Hostname(), "c.example");
}

TEST(URLTest, Errors) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://a b", "parse \"https://a b\": invalid character \" \" in host name"},
      {"https://c.example:8x", "parse \"https://c.example:8x\": invalid port \":8x\" after host"},
      {"https://[::1", "parse \"https://[::1\": missing ']' in host"},
      {"://x", "parse \"://x\": missing protocol scheme"},
      {"a:b/c", nullptr},  // a scheme "a" with opaque "b/c"
      {"1a:b", "parse \"1a:b\": first path segment in URL cannot contain colon"},
      {"https://x/%zz", "parse \"https://x/%zz\": invalid URL escape \"%zz\""},
      {"https://x/\x7f", "parse \"https://x/\\x7f\": net/url: invalid control character in URL"},
      {"https://u\"x@h/", "parse \"https://h/\": net/url: invalid userinfo"},
      {"https://x/#%", "parse \"https://x/#%\": invalid URL escape \"%\""},
      {"https://%41/", "parse \"https://%41/\": invalid URL escape \"%41\""},
  };
  for (auto [in, want] : cases) {
    auto u = ParseURL(in);
    if (want == nullptr) {
      EXPECT_TRUE(u) << in;
      continue;
    }
    ASSERT_FALSE(u) << in;
    EXPECT_EQ(u.error().message(), want);
  }
}

TEST(URLTest, RedactUserinfo) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://u:p@h/x", "https://h/x"},
      {"https://u:p@h@x:1?q=a@b", "https://x:1?q=a@b"},
      {"https://h/path@x", "https://h/path@x"},
      {"u:p@host", "host"},
      {"https://h", "https://h"},
      {"", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(RedactURLUserinfo(in), want) << in;
}

TEST(URLTest, MaskPassword) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://u:p@h/x", "https://u:***@h/x"},
      {"http://user:pa:ss@h:80?q=a@b", "http://user:***@h:80?q=a@b"},
      {"https://u@h/x", "https://u@h/x"},
      {"https://h/path@x:y", "https://h/path@x:y"},
      {"https://u:@h", "https://u:***@h"},
      {"", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(MaskURLPassword(in), want) << in;
}

}  // namespace
}  // namespace tavelo::base
