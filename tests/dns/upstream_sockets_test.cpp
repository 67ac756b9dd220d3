// The shared upstream sockets of the UDP forwards against scripted upstreams on loopback:
// replies reach the query they answer, forged or mismatched datagrams are dropped, a silent
// upstream holds no other query, and a socket is replaced after its share of queries.
#include "dns/upstream_sockets.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "dns/dns_message.h"
#include "dns/ldns_view.h"
#include "testutil/testutil.h"

namespace tavelo::dns {
namespace {

namespace net = boost::asio;
using net::ip::udp;
using testing::BuildQuery;
using namespace std::chrono_literals;

// A UDP socket on 127.0.0.1 that the test drives by hand: what it received, from where, and
// what it sends back.
class ScriptedUpstream {
 public:
  ScriptedUpstream() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~ScriptedUpstream() { ::close(fd_); }
  udp::endpoint endpoint() const { return {net::ip::address_v4::loopback(), port_}; }

  struct Datagram {
    std::string bytes;
    sockaddr_in from{};
    uint16_t port() const { return ntohs(from.sin_port); }
    uint16_t id() const { return uint16_t(uint8_t(bytes[0]) << 8 | uint8_t(bytes[1])); }
  };
  Datagram Receive() {
    Datagram d;
    d.bytes.resize(65535);
    socklen_t len = sizeof d.from;
    ssize_t n = ::recvfrom(fd_, d.bytes.data(), d.bytes.size(), 0,
                           reinterpret_cast<sockaddr*>(&d.from), &len);
    d.bytes.resize(n > 0 ? size_t(n) : 0);
    return d;
  }
  void Send(const std::string& bytes, const sockaddr_in& to) const {
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// `query` turned into a reply (QR set) with `tail` appended, so each reply can be told apart.
std::string ReplyTo(std::string query, const std::string& tail) {
  query[2] = char(uint8_t(query[2]) | 0x80);
  return query + tail;
}
std::string WithID(std::string msg, uint16_t id) {
  msg[0] = char(id >> 8);
  msg[1] = char(id & 0xFF);
  return msg;
}

// The pool on an Asio thread of its own; forwards are started from the test and their
// outcomes collected by name.
class UpstreamSocketsTest : public ::testing::Test {
 protected:
  ~UpstreamSocketsTest() override {
    work_.reset();
    io_.stop();
    runner_.join();
  }
  void Forward(const std::string& key, const udp::endpoint& to, std::string query,
               std::chrono::milliseconds timeout = 2000ms) {
    net::co_spawn(
        io_,
        [this, key, to, query = std::move(query), timeout]() -> net::awaitable<void> {
          auto r = co_await pool_.Forward(to, AsBytes(query),
                                          std::chrono::steady_clock::now() + timeout);
          std::lock_guard lock(mu_);
          results_[key] = std::move(r);
        },
        net::detached);
  }
  bool Done(const std::string& key) {
    std::lock_guard lock(mu_);
    return results_.contains(key);
  }
  std::optional<std::string> Result(const std::string& key) {
    EXPECT_TRUE(testing::WaitFor([&] { return Done(key); })) << key;
    std::lock_guard lock(mu_);
    return results_[key];
  }
  size_t OpenSockets() {
    std::promise<size_t> p;
    net::post(io_, [&] { p.set_value(pool_.OpenSockets()); });
    return p.get_future().get();
  }

  net::io_context io_;
  net::executor_work_guard<net::io_context::executor_type> work_ = net::make_work_guard(io_);
  UpstreamSockets pool_{io_.get_executor()};
  std::mutex mu_;
  std::map<std::string, std::optional<std::string>> results_;
  std::thread runner_{[this] { io_.run(); }};
};

TEST_F(UpstreamSocketsTest, RepliesReachTheQueryTheyAnswerOverOneSocket) {
  ScriptedUpstream up;
  const std::string a = BuildQuery({.name = "a.example.", .id = 0x1111});
  const std::string b = BuildQuery({.name = "b.example.", .type = 28, .id = 0x2222});
  Forward("a", up.endpoint(), a);
  Forward("b", up.endpoint(), b);
  auto qa = up.Receive();
  auto qb = up.Receive();
  ASSERT_EQ(qa.bytes.size(), a.size());
  ASSERT_EQ(qb.bytes.size(), b.size());
  EXPECT_EQ(qa.port(), qb.port()) << "both queries share one socket";
  EXPECT_NE(qa.id(), qb.id());
  // Apart from the ID the upstream sees the client's bytes.
  EXPECT_EQ(qa.bytes.substr(2), a.substr(2));
  EXPECT_EQ(qb.bytes.substr(2), b.substr(2));
  // Answered in the other order; each reply carries its client's own ID.
  up.Send(ReplyTo(qb.bytes, "B"), qb.from);
  up.Send(ReplyTo(qa.bytes, "A"), qa.from);
  EXPECT_EQ(Result("a"), WithID(ReplyTo(a, "A"), 0x1111));
  EXPECT_EQ(Result("b"), WithID(ReplyTo(b, "B"), 0x2222));
}

TEST_F(UpstreamSocketsTest, ForgedAndMismatchedDatagramsAreDropped) {
  ScriptedUpstream up, other;
  const std::string q = BuildQuery({.name = "www.example.", .id = 0x3333});
  Forward("q", up.endpoint(), q);
  auto got = up.Receive();
  ASSERT_FALSE(got.bytes.empty());
  struct Forged {
    const char* what;
    std::string bytes;
    bool from_other_port;
  };
  const Forged forged[] = {
      {"wrong id", WithID(ReplyTo(got.bytes, "1"), uint16_t(got.id() + 1)), false},
      {"other name", WithID(ReplyTo(BuildQuery({.name = "www.examplf."}), "2"), got.id()), false},
      {"other type",
       WithID(ReplyTo(BuildQuery({.name = "www.example.", .type = 28}), "3"), got.id()), false},
      {"no question", WithID(std::string(12, '\0'), got.id()), false},
      {"short", std::string(5, '\0'), false},
      {"empty", std::string(), false},
      {"right bytes from another port", ReplyTo(got.bytes, "4"), true},
  };
  for (const auto& f : forged) (f.from_other_port ? other : up).Send(f.bytes, got.from);
  // None of them ends the query; the upstream's real reply, with the name in other letter
  // case, does.
  std::string real = ReplyTo(BuildQuery({.name = "WWW.Example.", .id = got.id()}), "ok");
  up.Send(real, got.from);
  EXPECT_EQ(Result("q"), WithID(real, 0x3333));
}

TEST_F(UpstreamSocketsTest, SilentUpstreamHoldsNoOtherQuery) {
  ScriptedUpstream silent, live;
  Forward("silent", silent.endpoint(), BuildQuery({.name = "a.dead.example."}), 3000ms);
  Forward("unanswered", live.endpoint(), BuildQuery({.name = "x.example.", .id = 1}), 3000ms);
  auto first = live.Receive();
  Forward("answered", live.endpoint(), BuildQuery({.name = "y.example.", .id = 2}), 3000ms);
  auto second = live.Receive();
  ASSERT_EQ(first.port(), second.port());
  live.Send(ReplyTo(second.bytes, ""), second.from);
  ASSERT_TRUE(Result("answered"));
  EXPECT_FALSE(Done("silent"));
  EXPECT_FALSE(Done("unanswered"));
  // Both end at their deadline with no reply, and the sockets close behind them.
  EXPECT_EQ(Result("silent"), std::nullopt);
  EXPECT_EQ(Result("unanswered"), std::nullopt);
  EXPECT_LE(OpenSockets(), 2u);
}

TEST_F(UpstreamSocketsTest, ClosedPortEndsTheQueryAtOnce) {
  udp::endpoint closed;
  {
    ScriptedUpstream gone;
    closed = gone.endpoint();
  }
  const auto start = std::chrono::steady_clock::now();
  Forward("q", closed, BuildQuery({.name = "a.example."}), 5000ms);
  EXPECT_EQ(Result("q"), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST_F(UpstreamSocketsTest, SocketIsReplacedAfterItsShareOfQueries) {
  ScriptedUpstream up;
  std::set<uint16_t> ports;
  for (uint32_t i = 0; i <= UpstreamSockets::kQueriesPerSocket; ++i) {
    const std::string key = "q" + std::to_string(i);
    Forward(key, up.endpoint(), BuildQuery({.name = key + ".example.", .id = uint16_t(i)}));
    auto got = up.Receive();
    ASSERT_FALSE(got.bytes.empty()) << i;
    ports.insert(got.port());
    up.Send(ReplyTo(got.bytes, ""), got.from);
    ASSERT_TRUE(Result(key)) << i;
  }
  EXPECT_EQ(ports.size(), 2u);
  // The worn-out socket closed with its last query; only the new one is open.
  EXPECT_EQ(OpenSockets(), 1u);
}

}  // namespace
}  // namespace tavelo::dns
