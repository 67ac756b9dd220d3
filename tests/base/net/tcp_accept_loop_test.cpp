#include "base/net/tcp_accept_loop.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <vector>

namespace tavelo::base {
namespace {

namespace net = boost::asio;
using net::ip::tcp;

class AcceptLoopTest : public ::testing::Test {
 protected:
  AcceptLoopTest() : acceptor_(io_, tcp::endpoint(net::ip::address_v4::loopback(), 0)) {
    net::co_spawn(
        io_, AcceptLoop(acceptor_, [this](tcp::socket s) { accepted_.push_back(std::move(s)); }),
        [this](std::exception_ptr) { ended_ = true; });
  }

  // The loop ends before the io_context goes, even when a test stops half-way: its frame
  // holds a timer of that context.
  ~AcceptLoopTest() override {
    boost::system::error_code ec;
    acceptor_.close(ec);
    RunUntil([&] { return ended_; });
  }

  // Runs the loop until `done` holds, for at most five seconds.
  template <typename Pred>
  bool RunUntil(Pred done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      io_.run_for(std::chrono::milliseconds(10));
    }
    return done();
  }

  tcp::socket Connect() {
    tcp::socket c(io_);
    c.connect(acceptor_.local_endpoint());
    return c;
  }

  net::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<tcp::socket> accepted_;
  bool ended_ = false;
};

TEST_F(AcceptLoopTest, HandsOverEveryConnectionAndEndsWhenClosed) {
  auto a = Connect(), b = Connect(), c = Connect();
  ASSERT_TRUE(RunUntil([&] { return accepted_.size() == 3; }));
  EXPECT_FALSE(ended_);
  acceptor_.close();
  EXPECT_TRUE(RunUntil([&] { return ended_; }));
}

// Out of descriptors, accepts fail; the loop keeps going and takes the waiting connection
// once descriptors are free again.
TEST_F(AcceptLoopTest, KeepsAcceptingAfterFailures) {
  io_.poll();  // the loop starts (and makes its pause timer) while descriptors are free
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  auto client = Connect();
  // No descriptor left above the highest one open now.
  int probe = ::dup(0);
  ASSERT_GE(probe, 0);
  ::close(probe);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(probe);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  io_.run_for(std::chrono::milliseconds(100));  // accepts fail with EMFILE meanwhile
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_TRUE(accepted_.empty());
  EXPECT_FALSE(ended_);
  EXPECT_TRUE(RunUntil([&] { return accepted_.size() == 1; }));
  acceptor_.close();
  EXPECT_TRUE(RunUntil([&] { return ended_; }));
}

TEST(AsioErrorText, LowerCasesTheFirstLetter) {
  EXPECT_EQ(ErrnoText(boost::system::error_code(EADDRINUSE, boost::system::system_category())),
            "address already in use");
  EXPECT_EQ(ErrnoText(boost::system::error_code()), "success");
}

}  // namespace
}  // namespace tavelo::base
