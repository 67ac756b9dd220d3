#include "base/log_limiter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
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

// Each line AdmitLine writes, as its event and its fields in order: "event key=value ...".
class Written {
 public:
  auto To(std::string event) {
    return [this, event](const LogFields& f) {
      std::string line = event;
      for (const auto& field : f) {
        JsonWriter v;
        field.value.Write(v);
        line += " " + field.key + "=" + v.Take();
      }
      lines_.push_back(std::move(line));
    };
  }
  // The lines written since the last call.
  std::vector<std::string> Take() { return std::exchange(lines_, {}); }

 private:
  std::vector<std::string> lines_;
};
using Lines = std::vector<std::string>;

// The line's fields through AdmitLine: built only for a line let through, "suppressed" added
// only when lines were held back, and every line let through when there is no limiter.
TEST_F(LogLimiterTest, AdmitLineAddsTheSuppressedCount) {
  auto l = Limiter();
  Written out;
  int built = 0;
  auto line = [&](logLimiter* limit) {
    return AdmitLine(
        limit, "e2e_decrypt_error", "10.0.0.1:4242",
        [&] {
          ++built;
          return LogFields{{"peer", "10.0.0.1:4242"}};
        },
        out.To("e2e_decrypt_error"));
  };

  EXPECT_TRUE(line(&l));
  EXPECT_FALSE(line(&l));
  EXPECT_FALSE(line(&l));
  EXPECT_EQ(built, 1);
  now_ += 1s;
  EXPECT_TRUE(line(&l));
  EXPECT_EQ(out.Take(), (Lines{"e2e_decrypt_error peer=\"10.0.0.1:4242\"",
                               "e2e_decrypt_error peer=\"10.0.0.1:4242\" suppressed=2"}));

  for (int i = 0; i < 3; ++i) EXPECT_TRUE(line(nullptr));
  EXPECT_EQ(built, 5);
  EXPECT_EQ(out.Take(), Lines(3, "e2e_decrypt_error peer=\"10.0.0.1:4242\""));
}

// A flood's last line is followed by silence on its key: what was held back after it is not
// lost. The last line held back is written late, once, with the fields of the key's last line
// written and the count of those held back before it, as soon as the interval has passed and
// a line of any key comes, or else when the limiter goes.
TEST_F(LogLimiterTest, CountHeldAfterAFloodsLastLineIsWritten) {
  Written out;
  {
    auto l = Limiter();
    int n = 0;
    auto line = [&](std::string_view reason, std::string_view peer) {
      return AdmitLine(
          &l, reason, peer,
          [&] {
            return LogFields{{"peer", std::string(peer)}, {"n", ++n}};
          },
          out.To(std::string(reason)));
    };
    // A flood of five from A: the first is written, four are held back.
    for (int i = 0; i < 5; ++i) line("e2e_decrypt_error", "A");
    EXPECT_EQ(out.Take(), (Lines{"e2e_decrypt_error peer=\"A\" n=1"}));
    // Within A's interval a line of another key leaves A's count waiting.
    now_ += 999ms;
    EXPECT_TRUE(line("datagram_decode_error", "B"));
    EXPECT_EQ(out.Take(), (Lines{"datagram_decode_error peer=\"B\" n=2"}));
    // After it, the next line of any key brings A's count out, before its own.
    now_ += 1ms;
    EXPECT_TRUE(line("datagram_decode_error", "C"));
    EXPECT_EQ(out.Take(), (Lines{"e2e_decrypt_error peer=\"A\" n=1 suppressed=3",
                                 "datagram_decode_error peer=\"C\" n=3"}));
    // The late line counts as A's line of its interval: A's next lines wait for their turn.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(line("e2e_decrypt_error", "A"));
    EXPECT_TRUE(out.Take().empty());
  }
  // Silence to the end: the limiter writes what it still holds as it goes.
  EXPECT_EQ(out.Take(), (Lines{"e2e_decrypt_error peer=\"A\" n=1 suppressed=2"}));
}

// A single line held back after the last one written comes out as that line alone.
TEST_F(LogLimiterTest, OneLineHeldBackComesOutWithoutACount) {
  Written out;
  {
    auto l = Limiter();
    auto line = [&] {
      AdmitLine(
          &l, "quic_initial_dropped", "retry_failed",
          [] {
            return LogFields{{"reason", "retry_failed"}};
          },
          out.To("quic_initial_dropped"));
    };
    line();
    line();
  }
  EXPECT_EQ(out.Take(), Lines(2, "quic_initial_dropped reason=\"retry_failed\""));
}

// A limiter used without AdmitLine has nobody to write a count: it waits for the key's next
// line, however late.
TEST_F(LogLimiterTest, CountWithoutAWriterWaitsForTheNextLine) {
  auto l = Limiter();
  EXPECT_EQ(l.Admit("e2e_decrypt_error", "A"), 0u);
  EXPECT_FALSE(l.Admit("e2e_decrypt_error", "A"));
  now_ += 1h;
  EXPECT_EQ(l.Admit("datagram_decode_error", "B"), 0u);
  EXPECT_EQ(l.Admit("e2e_decrypt_error", "A"), 1u);
}

}  // namespace
}  // namespace tavelo::base
