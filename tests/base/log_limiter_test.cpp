#include "base/log_limiter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json/json_writer.h"

namespace tavelo::base {
namespace {

using namespace std::chrono_literals;

class LogLimiterTest : public ::testing::Test {
 protected:
  logLimiter Limiter(size_t max_keys = logLimiter::kDefaultMaxKeys) {
    return logLimiter(1s, max_keys, [this] { return now_; });
  }
  std::chrono::steady_clock::time_point now_{};
};

// Per key (reason and peer): the first line is written, the rest of its second held back
// and counted, and the first line after the second says how many were held back.
TEST_F(LogLimiterTest, OneLinePerReasonPeerAndSecond) {
  auto l = Limiter();
  struct Step {
    std::chrono::milliseconds at;
    std::string reason, peer;
    std::optional<uint64_t> want;
  };
  const std::vector<Step> steps = {
      {0ms, "e2e_decrypt_error", "10.0.0.1:4242", 0},
      {1ms, "e2e_decrypt_error", "10.0.0.1:4242", std::nullopt},
      {2ms, "e2e_decrypt_error", "10.0.0.1:4242", std::nullopt},
      {3ms, "e2e_decrypt_error", "10.0.0.2:4242", 0},      // another peer
      {4ms, "datagram_decode_error", "10.0.0.1:4242", 0},  // another reason
      {999ms, "e2e_decrypt_error", "10.0.0.1:4242", std::nullopt},
      {1000ms, "e2e_decrypt_error", "10.0.0.1:4242", 3},
      {1001ms, "e2e_decrypt_error", "10.0.0.1:4242", std::nullopt},
      {5000ms, "e2e_decrypt_error", "10.0.0.1:4242", 1},
      {9000ms, "e2e_decrypt_error", "10.0.0.1:4242", 0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at.count());
    now_ = std::chrono::steady_clock::time_point(s.at);
    EXPECT_EQ(l.Admit(s.reason, s.peer), s.want);
  }
}

// A flood from more peers than the limiter remembers: the peers beyond share one key per
// reason, so the lines stay bounded, and keys are forgotten once quiet.
TEST_F(LogLimiterTest, ManyPeersShareOneKeyBeyondTheBound) {
  auto l = Limiter(4);
  int written = 0;
  for (int i = 0; i < 1000; ++i) {
    if (l.Admit("e2e_decrypt_error", "10.0.0." + std::to_string(i % 250))) ++written;
  }
  EXPECT_EQ(written, 5);  // four peers and the shared key
  now_ += 2s;
  // The first four keys held lines back, so they stay; the next line of the shared key says
  // how many it held.
  auto shared = l.Admit("e2e_decrypt_error", "10.0.0.99");
  ASSERT_TRUE(shared);
  EXPECT_GT(*shared, 0u);
  EXPECT_EQ(l.Admit("e2e_decrypt_error", "10.0.0.0"), 3u);
}

// The line's fields through AdmitLine: built only for a line let through, "suppressed" added
// only when lines were held back, and every line let through when there is no limiter.
TEST_F(LogLimiterTest, AdmitLineAddsTheSuppressedCount) {
  auto l = Limiter();
  int built = 0;
  auto line = [&](logLimiter* limit) {
    return AdmitLine(limit, "e2e_decrypt_error", "10.0.0.1:4242", [&] {
      ++built;
      return LogFields{{"peer", "10.0.0.1:4242"}};
    });
  };
  auto keys = [](const std::optional<LogFields>& f) {
    std::vector<std::string> out;
    for (const auto& field : *f) out.push_back(field.key);
    return out;
  };
  using Keys = std::vector<std::string>;

  auto first = line(&l);
  ASSERT_TRUE(first);
  EXPECT_EQ(keys(first), (Keys{"peer"}));
  EXPECT_FALSE(line(&l));
  EXPECT_FALSE(line(&l));
  EXPECT_EQ(built, 1);
  now_ += 1s;
  auto next = line(&l);
  ASSERT_TRUE(next);
  EXPECT_EQ(keys(next), (Keys{"peer", "suppressed"}));
  JsonWriter held;
  next->back().value.Write(held);
  EXPECT_EQ(held.Take(), "2");

  for (int i = 0; i < 3; ++i) {
    auto unlimited = line(nullptr);
    ASSERT_TRUE(unlimited);
    EXPECT_EQ(keys(unlimited), (Keys{"peer"}));
  }
  EXPECT_EQ(built, 5);
}

}  // namespace
}  // namespace tavelo::base
