/*
 * Steps a circuit breaker through closed, open and half-open by reporting successes and failures
 * and moving a clock by hand, so no test has to sleep. The breaker opens at five failures in a
 * row, refuses calls until more than 30 s after the last failure, and then lets calls through
 * until one reports how it ended.
 */
#include "control/circuit_breaker.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tavelo::control {
namespace {

using namespace std::chrono_literals;

class BreakerTest : public ::testing::Test {
 protected:
  // Declared above cb_, whose clock reads it, so that it has a value before the breaker can ask
  // for the time.
  CircuitBreaker::Clock::time_point now_{CircuitBreaker::Clock::duration(1000h)};
  CircuitBreaker cb_{5, 30s, [this] { return now_; }};

  void Fail(int n) {
    for (int i = 0; i < n; ++i) cb_.Failure();
  }
};

TEST_F(BreakerTest, OpensAtTheFifthFailureAndASuccessInBetweenStartsAgain) {
  Fail(4);
  EXPECT_EQ(cb_.State(), "closed");
  EXPECT_TRUE(cb_.Allow());
  cb_.Success();
  Fail(4);
  EXPECT_EQ(cb_.State(), "closed");
  cb_.Failure();
  EXPECT_EQ(cb_.State(), "open");
  EXPECT_FALSE(cb_.Allow());
}

TEST_F(BreakerTest, RefusesUntilMoreThanTheTimeoutHasPassedThenHalfOpens) {
  Fail(5);
  now_ += 30s;
  EXPECT_FALSE(cb_.Allow()) << "exactly 30 s after the last failure is still refused";
  EXPECT_EQ(cb_.State(), "open");
  now_ += 1ns;
  EXPECT_TRUE(cb_.Allow());
  EXPECT_EQ(cb_.State(), "half-open");
  EXPECT_TRUE(cb_.Allow()) << "half-open lets every caller through";
  cb_.Success();
  EXPECT_EQ(cb_.State(), "closed");
  Fail(4);
  EXPECT_EQ(cb_.State(), "closed") << "the count started again at the success";
}

TEST_F(BreakerTest, AFailureWhileHalfOpenOpensForAnotherTimeout) {
  Fail(5);
  now_ += 31s;
  ASSERT_TRUE(cb_.Allow());
  cb_.Failure();
  EXPECT_EQ(cb_.State(), "open");
  now_ += 30s;
  EXPECT_FALSE(cb_.Allow());
  now_ += 1s;
  EXPECT_TRUE(cb_.Allow());
}

TEST_F(BreakerTest, FailuresWhileOpenMoveTheWindow) {
  Fail(5);
  now_ += 20s;
  cb_.Failure();  // a call let through before the breaker opened, ending late
  now_ += 20s;
  EXPECT_FALSE(cb_.Allow());
  // The late failure at 20 s restarted the wait. At 40 s only 20 s of it had passed; now, at 51 s,
  // it is 31 s.
  now_ += 11s;
  EXPECT_TRUE(cb_.Allow());
}

TEST_F(BreakerTest, ResetClosesFromEveryState) {
  Fail(5);
  cb_.Reset();
  EXPECT_EQ(cb_.State(), "closed");
  EXPECT_TRUE(cb_.Allow());
  Fail(4);
  EXPECT_EQ(cb_.State(), "closed") << "reset cleared the count";
  cb_.Failure();
  now_ += 31s;
  ASSERT_TRUE(cb_.Allow());
  ASSERT_EQ(cb_.State(), "half-open");
  cb_.Reset();
  EXPECT_EQ(cb_.State(), "closed");
}

TEST_F(BreakerTest, SuccessWhileOpenCloses) {
  Fail(5);
  cb_.Success();  // a call let through earlier that ended well
  EXPECT_EQ(cb_.State(), "closed");
  EXPECT_TRUE(cb_.Allow());
}

}  // namespace
}  // namespace tavelo::control
