#include "core/config/coordinator_url.h"

#include <gtest/gtest.h>

namespace tavelo::core {
namespace {

TEST(CoordinatorURLTest, Rules) {
  struct Case {
    const char* url;
    bool insecure;
    const char* err;  // nullptr: accepted
  };
  const Case cases[] = {
      {"", false, nullptr},
      {"   ", false, nullptr},
      {"https://c.example", false, nullptr},
      {" HTTPS://c.example ", false, nullptr},
      {"http://c.example", true, nullptr},
      {"HTTP://c.example", true, nullptr},
      {"http://c.example", false, "coordinator url must use https"},
      {"ftp://c.example", true, "coordinator url must use https"},
      {"https://", false, "coordinator url must include scheme and host"},
      {"https:c.example", false, "coordinator url must include scheme and host"},
      {"c.example/v1", false, "coordinator url must include scheme and host"},
      {"https://a b", false,
       "invalid coordinator url: parse \"https://a b\": invalid character \" \" in host name"},
      // The echoed URL never carries the password.
      {"https://admin:hunter2@a b/", false,
       "invalid coordinator url: parse \"https://a b/\": invalid character \" \" in host name"},
  };
  for (const auto& c : cases) {
    auto r = ValidateCoordinatorURL(c.url, c.insecure);
    if (c.err == nullptr) {
      EXPECT_TRUE(r) << c.url << ": " << (r ? "" : r.error().message());
    } else {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

}  // namespace
}  // namespace tavelo::core
