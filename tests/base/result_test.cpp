/*
 * Checks that context added by wrap() or fail() goes in front of the message, outermost first, and
 * that an error still answers to its original code after two wraps.
 */
#include "base/result.h"

#include <gtest/gtest.h>

namespace tavelo {
namespace {

TEST(ErrorTest, WrapKeepsCodeAndPrefixesContext) {
  Error base("node token expired", "node_token_expired");
  Error wrapped = base.wrap("post heartbeat").wrap("heartbeat");
  EXPECT_EQ(wrapped.message(), "heartbeat: post heartbeat: node token expired");
  EXPECT_TRUE(wrapped.is("node_token_expired"));
  EXPECT_FALSE(Error("other").is("node_token_expired"));
}

TEST(ErrorTest, FailBuildsUnexpected) {
  Result<int> r = fail(Error("boom"), "parse");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "parse: boom");
}

}  // namespace
}  // namespace tavelo
