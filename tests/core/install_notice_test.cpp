/*
 * Checks the one-off message that tells the coordinator an installation has finished, by what
 * reaches the server and by the single log line left behind. Most tests call the function against
 * a scripted coordinator, then read the captured log and, where it matters, the recorded requests.
 * Two tests use a listener that never answers instead, so that the wait can end only by its time
 * limit or by cancellation. The call is synchronous: once it returns, the log line is expected to
 * be there.
 */
#include "core/install_notice.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "testutil/coordinator_double.h"
#include "testutil/log_capture.h"

namespace tavelo::core {
namespace {

using tavelo::testing::CoordinatorDouble;
using tavelo::testing::DoubleReply;
using tavelo::testing::LogCapture;

// The one line the notice logged.
nlohmann::json OnlyLine(const LogCapture& log) {
  auto l = log.Lines();
  // A fatal assertion cannot be used in a function that returns a value, so a wrong count is
  // recorded here and the test goes on.
  EXPECT_EQ(l.size(), 1u);
  // With no lines at all the callers get a null JSON value. Looking up a key in it yields null, so
  // their comparisons fail instead of the test crashing.
  return l.empty() ? nlohmann::json() : l[0];
}

TEST(InstallNotice, SkippedWithoutSessionOrNode) {
  CoordinatorDouble coord;
  LogCapture log;
  // The default stop token has no source behind it and can never be cancelled. The session is
  // empty and the node is set, and the log line must show which of the two was missing.
  ReportInstallComplete({}, log, coord.url(), "", "node-1");
  auto line = OnlyLine(log);
  EXPECT_EQ(line["level"], "info");
  EXPECT_EQ(line["msg"], "install_complete_skipped");
  EXPECT_EQ(line["session_id_empty"], true);
  EXPECT_EQ(line["node_id_empty"], false);
  // Skipping means no request at all, not a request with empty fields.
  EXPECT_TRUE(coord.Requests().empty());
}

TEST(InstallNotice, PostsTheSessionWithoutAuthorizationToTheTrimmedUrl) {
  CoordinatorDouble coord;
  LogCapture log;
  // Two trailing slashes must vanish before the path is added, or the request would go to a path
  // starting with "//". The angle brackets in the session show up escaped in the JSON body, yet
  // read back unchanged from the log.
  ReportInstallComplete({}, log, coord.url() + "//", "sess-<1>", "node-1");
  auto line = OnlyLine(log);
  EXPECT_EQ(line["level"], "info");
  EXPECT_EQ(line["msg"], "install_complete_post_ok");
  EXPECT_EQ(line["session_id"], "sess-<1>");
  EXPECT_EQ(line["node_id"], "node-1");
  auto reqs = coord.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/install/complete");
  EXPECT_EQ(reqs[0].body, R"({"session_id":"sess-\u003c1\u003e","node_id":"node-1"})");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "tavelo-agent-install-lifecycle/0.9.250.35");
  EXPECT_FALSE(reqs[0].Header("Authorization").has_value());
}

// One scripted reply with the status and body the log line should carry. The expected body is
// separate because it is trimmed and shortened on the way.
struct StatusCase {
  const char* name;
  DoubleReply reply;
  int status;
  std::string body;
};

// GoogleTest finds this by argument lookup and prints the case name; without it a failing case
// would be shown as raw bytes.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class InstallNoticeStatus : public ::testing::TestWithParam<StatusCase> {};

// Success codes such as 201 and 204 count as errors here just like 500 and 502. The body is logged
// without surrounding whitespace, so "  session unknown \n" becomes "session unknown", and 5000
// characters are cut to kInstallNoticeBodyPrefix.
TEST_P(InstallNoticeStatus, AnyOtherStatusIsLoggedWithABodyPrefix) {
  const auto& c = GetParam();
  CoordinatorDouble coord;
  coord.Script("POST", "/v1/install/complete", {c.reply});
  LogCapture log;
  ReportInstallComplete({}, log, coord.url(), "s", "n");
  auto line = OnlyLine(log);
  EXPECT_EQ(line["level"], "error");
  EXPECT_EQ(line["msg"], "install_complete_post_status_error");
  EXPECT_EQ(line["status"], c.status);
  EXPECT_EQ(line["body"], c.body);
  EXPECT_EQ(line["session_id"], "s");
  EXPECT_EQ(line["node_id"], "n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstallNoticeStatus,
    ::testing::Values(StatusCase{"ServerError",
                                 {.status = 500, .body = "  session unknown \n"},
                                 500,
                                 "session unknown"},
                      StatusCase{"NoContent", {.status = 204}, 204, ""},
                      StatusCase{"Created", {.status = 201, .body = "{}"}, 201, "{}"},
                      StatusCase{"LongBodyOnlyPrefix",
                                 {.status = 502, .body = std::string(5000, 'x')},
                                 502,
                                 std::string(kInstallNoticeBodyPrefix, 'x')}),
    [](const auto& info) { return std::string(info.param.name); });

// No server is involved: the text cannot be made into a request, so the failure has its own
// message, distinct from a request that was sent and failed.
TEST(InstallNotice, UnusableUrlFailsToBuildTheRequest) {
  LogCapture log;
  ReportInstallComplete({}, log, "coordinator without scheme", "s", "n");
  auto line = OnlyLine(log);
  EXPECT_EQ(line["msg"], "install_complete_request_build_failed");
  EXPECT_EQ(line["level"], "error");
  EXPECT_FALSE(line["error"].get<std::string>().empty());
}

// A listener that accepts connections into its backlog and never answers.
class SilentListener {
 public:
  // The kernel completes connections for a listening socket by itself, so a client connects and
  // sends its request although accept is never called. Port 0 lets the kernel choose a free port.
  SilentListener() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    socklen_t len = sizeof a;
    // The chosen port is known only after binding, so the address is read back into the same
    // structure.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

TEST(InstallNotice, ACoordinatorThatNeverAnswersIsGivenUpAfterTenSeconds) {
  SilentListener silent;
  LogCapture log;
  // The steady clock is used because a change of the system time during the wait would distort the
  // measurement.
  auto start = std::chrono::steady_clock::now();
  ReportInstallComplete({}, log, silent.url(), "s", "n");
  auto took = std::chrono::steady_clock::now() - start;
  auto line = OnlyLine(log);
  EXPECT_EQ(line["level"], "error");
  EXPECT_EQ(line["msg"], "install_complete_post_failed");
  EXPECT_EQ(line["session_id"], "s");
  EXPECT_NE(line["error"].get<std::string>().find("Timeout"), std::string::npos) << line;
  // The default limit is the one start-up relies on: not cut short, and it does end.
  EXPECT_GE(took, std::chrono::milliseconds(9500));
  // The upper bound is loose so that a slow machine does not fail the test; it only shows that the
  // wait ends.
  EXPECT_LT(took, std::chrono::seconds(60));
}

TEST(InstallNotice, CancellationEndsTheWait) {
  SilentListener silent;
  LogCapture log;
  std::stop_source stop;
  // The stop may arrive before the request starts or while it waits, and both must give the same
  // log line. The thread is declared after the stop source it refers to, so it is joined before
  // that source is destroyed.
  std::jthread canceller([&] {
    std::this_thread::yield();
    stop.request_stop();
  });
  // The limit of five minutes is far longer than the test should take, so the expected end is the
  // cancellation, and the error text below confirms it.
  ReportInstallComplete(stop.get_token(), log, silent.url(), "s", "n", std::chrono::minutes(5));
  auto line = OnlyLine(log);
  EXPECT_EQ(line["msg"], "install_complete_post_failed");
  EXPECT_NE(line["error"].get<std::string>().find("context canceled"), std::string::npos) << line;
}

}  // namespace
}  // namespace tavelo::core
