/*
 * Runs the logger against a real file or pipe and examines the bytes it wrote. Most tests log
 * through the fixture's logger, fetch the file's text with Output and pass it to ParseWithPython
 * for key order and decoded values; checks on escapes and number formats search the raw text
 * instead. The fixture's clock reads now_, so a test moves time by assigning that field between
 * log calls. The death tests let a child process log and exit, then read its output from the same
 * file in the parent.
 */
#include "base/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "testutil/testutil.h"

namespace tavelo::base {
namespace {

using namespace std::chrono;
using nlohmann::json;

// sys_days counts in UTC, so this prints as 12:00:00Z whatever the machine's time zone.
const system_clock::time_point kNoon = sys_days(2024y / May / 1) + 12h;

// Each log line as Python's json module reads it: the keys in the order they appear and the
// decoded object, so order and escapes are judged by an independent parser.
struct ParsedLine {
  // Kept apart from the object because nlohmann::json sorts an object's keys and would hide the
  // order in which they were written.
  std::vector<std::string> keys;
  json object;
};

// The script splits at newlines and drops the last piece, which is empty when the output ends in a
// newline, so a line counts only once it is terminated. Python's json.dumps escapes newlines
// inside strings, which lets getline below read one record per line.
std::vector<ParsedLine> ParseWithPython(const std::string& lines) {
  const char* script = R"(
import json, sys
for line in sys.stdin.buffer.read().split(b"\n")[:-1]:
    obj = json.loads(line.decode("utf-8"))
    print(json.dumps({"keys": list(obj), "object": obj}))
)";
  auto r = testing::Run({"python3", "-c", script}, {.stdin_data = lines});
  // EXPECT, since ASSERT cannot be used in a function that returns a value. Callers compare the
  // number of lines before they index the result.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<ParsedLine> out;
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) {
    const json j = json::parse(l);
    out.push_back({j["keys"].get<std::vector<std::string>>(), j["object"]});
  }
  return out;
}

// A logger writing to a file in a fresh folder, with a clock the test sets.
class LoggerTest : public ::testing::Test {
 protected:
  LoggerTest() {
    // O_APPEND puts each write at the end of the file, also when a forked child writes through the
    // same descriptor.
    fd_ = ::open((dir_ / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    logger_ = std::make_unique<Logger>("agent", fd_, [this] { return now_; });
  }
  // The fixture opened the descriptor and closes it. This body runs before logger_ is destroyed,
  // so nothing may be logged from here on.
  ~LoggerTest() override { ::close(fd_); }

  // Returns everything logged since the test began, not just what is new since the last call.
  std::string Output() const { return testing::ReadFile(dir_ / "log"); }

  // Declared first, so the folder exists before the constructor body opens the log in it and is
  // the last member destroyed.
  testing::TempDir dir_;
  int fd_ = -1;
  system_clock::time_point now_ = kNoon;
  std::unique_ptr<Logger> logger_;
};

TEST_F(LoggerTest, EventWithoutFieldsHasExactlyTheBaseKeys) {
  logger_->Info("tun_opened");
  // The base keys appear even when they have no value, as empty strings, so a reader can count on
  // all eight.
  EXPECT_EQ(Output(), R"({"error":"","level":"info","msg":"tun_opened","node_id":"","peer_id":"",)"
                      R"("request_id":"","service":"agent","ts":"2024-05-01T12:00:00Z"})"
                      "\n");
}

TEST_F(LoggerTest, KeysComeOutInByteOrderWhateverTheirOrigin) {
  // Byte order puts "U" (0x55) before "_" (0x5f) before "a" (0x61), and the UTF-8 lead byte 0xC3
  // after all ASCII. The caller's keys are merged among the base keys, not appended: request_idx
  // lands between request_id and service.
  logger_->Warn("http_listening", {{"addr", "127.0.0.1:8080"},
                                   {"zeta", 1},
                                   {"Upper", 2},
                                   {"_under", 3},
                                   {"request_idx", 4},
                                   {"\xc3\xa9t\xc3\xa9", 5}});
  logger_->Error("x", {{"addr", ":1"}});
  const auto lines = ParseWithPython(Output());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].keys,
            (std::vector<std::string>{"Upper", "_under", "addr", "error", "level", "msg", "node_id",
                                      "peer_id", "request_id", "request_idx", "service", "ts",
                                      "zeta", "\xc3\xa9t\xc3\xa9"}));
  EXPECT_EQ(lines[0].object["level"], "warn");
  EXPECT_EQ(lines[1].keys, (std::vector<std::string>{"addr", "error", "level", "msg", "node_id",
                                                     "peer_id", "request_id", "service", "ts"}));
  EXPECT_EQ(lines[1].object["level"], "error");
}

TEST_F(LoggerTest, EventFieldsReplaceOwnAndBaseKeysForThatLineOnly) {
  logger_->SetNodeID("node-1");
  // A replacement keeps its own type, so level becomes a number here and service becomes null.
  logger_->Info("original", {{"msg", "replaced"},
                             {"level", 7},
                             {"ts", "then"},
                             {"node_id", "other"},
                             {"service", nullptr},
                             {"peer_id", "p"}});
  // Logged without fields to show that the replacements were not stored in the logger.
  logger_->Info("next");
  const auto lines = ParseWithPython(Output());
  ASSERT_EQ(lines.size(), 2u);
  // All six fields name keys the line already has, so the count stays at eight.
  EXPECT_EQ(lines[0].keys.size(), 8u);
  EXPECT_EQ(lines[0].object["msg"], "replaced");
  EXPECT_EQ(lines[0].object["level"], 7);
  EXPECT_EQ(lines[0].object["ts"], "then");
  EXPECT_EQ(lines[0].object["node_id"], "other");
  EXPECT_TRUE(lines[0].object["service"].is_null());
  EXPECT_EQ(lines[0].object["peer_id"], "p");
  EXPECT_EQ(lines[1].object["msg"], "next");
  EXPECT_EQ(lines[1].object["node_id"], "node-1");
  EXPECT_EQ(lines[1].object["service"], "agent");
  EXPECT_EQ(lines[1].object["peer_id"], "");
}

TEST_F(LoggerTest, ErrorFieldIsTextNullOrEmpty) {
  // Three cases a reader can tell apart: an Error gives its message, an empty optional gives null,
  // and no field at all leaves the base key's empty string.
  logger_->Error("a", {{"error", Error("dial tcp: connection refused")}});
  logger_->Error("b", {{"error", std::optional<tavelo::Error>()}});
  logger_->Error("c");
  const auto lines = ParseWithPython(Output());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].object["error"], "dial tcp: connection refused");
  EXPECT_TRUE(lines[1].object["error"].is_null());
  EXPECT_EQ(lines[2].object["error"], "");
}

TEST_F(LoggerTest, TimestampDropsTrailingZeros) {
  logger_->Info("a");
  // The logger asks the clock anew for each line. 250 ms shortens to .25, while 1 ns needs all
  // nine digits.
  now_ = kNoon + milliseconds(250);
  logger_->Info("b");
  now_ = kNoon + nanoseconds(1);
  logger_->Info("c");
  const auto lines = ParseWithPython(Output());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].object["ts"], "2024-05-01T12:00:00Z");
  EXPECT_EQ(lines[1].object["ts"], "2024-05-01T12:00:00.25Z");
  EXPECT_EQ(lines[2].object["ts"], "2024-05-01T12:00:00.000000001Z");
}

TEST_F(LoggerTest, HtmlCharactersAndSeparatorsAreEscaped) {
  const std::string text = "<b>&amp;\xe2\x80\xa8\xe2\x80\xa9\n\"q\"";
  logger_->Info("<msg>&", {{"detail", text}, {"bad", "ok\xff"}});
  // Escapes can only be seen in the raw text, as parsing turns them back into the characters they
  // stand for.
  const std::string raw = Output();
  EXPECT_NE(raw.find(R"("msg":"\u003cmsg\u003e\u0026")"), std::string::npos) << raw;
  EXPECT_NE(raw.find(R"("detail":"\u003cb\u003e\u0026amp;\u2028\u2029\n\"q\"")"), std::string::npos)
      << raw;
  // JSON's own punctuation has none of these characters, so one found anywhere would be an
  // unescaped value.
  EXPECT_EQ(raw.find_first_of("<>&"), std::string::npos);
  const auto lines = ParseWithPython(raw);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].object["msg"], "<msg>&");
  EXPECT_EQ(lines[0].object["detail"], text);
  // The invalid byte is replaced by U+FFFD, so the line stays valid UTF-8 but the original byte is
  // lost.
  EXPECT_EQ(lines[0].object["bad"], "ok\xef\xbf\xbd");
}

TEST_F(LoggerTest, ValuesOfEveryKind) {
  logger_->Info(
      "kinds",
      {{"flag", true},
       {"neg", -42},
       {"big", uint64_t{18446744073709551615ull}},
       {"ratio", 0.5},
       {"tiny", 1e-7},
       {"rtt", milliseconds(1500)},
       {"at", kNoon + milliseconds(10)},
       {"names", std::vector<std::string>{"a", "b"}},
       {"none", nullptr},
       {"peer", LogFields{{"mtu", 1280}, {"id", "p1"}, {"Addr", ""}}},
       {"conns", std::vector<LogFields>{{{"id", "c2"}, {"alive", true}}, {{"id", "c1"}}}}});
  const std::string raw = Output();
  // Keys are sorted inside nested objects too, but array elements keep their order: alive comes
  // before id, while c2 stays ahead of c1.
  EXPECT_NE(raw.find(R"("conns":[{"alive":true,"id":"c2"},{"id":"c1"}],)"), std::string::npos)
      << raw;
  // Compared as text, so no number parser can round the value first.
  EXPECT_NE(raw.find(R"("big":18446744073709551615,)"), std::string::npos) << raw;
  EXPECT_NE(raw.find(R"("tiny":1e-7,)"), std::string::npos) << raw;
  EXPECT_NE(raw.find(R"("peer":{"Addr":"","id":"p1","mtu":1280},)"), std::string::npos) << raw;
  const auto lines = ParseWithPython(raw);
  ASSERT_EQ(lines.size(), 1u);
  const json& o = lines[0].object;
  EXPECT_EQ(o["flag"], true);
  EXPECT_EQ(o["neg"], -42);
  EXPECT_EQ(o["ratio"], 0.5);
  // Durations are written as whole nanoseconds: 1500 ms is 1,500,000,000.
  EXPECT_EQ(o["rtt"], 1500000000);
  EXPECT_EQ(o["at"], "2024-05-01T12:00:00.01Z");
  EXPECT_EQ(o["names"], json::array({"a", "b"}));
  EXPECT_TRUE(o["none"].is_null());
}

TEST_F(LoggerTest, UnencodableEventIsDroppedAndLoggingGoesOn) {
  // One bad value, even in a nested object, drops the whole line. A partial line left in the file
  // would make the Python parser fail.
  logger_->Info("bad", {{"value", std::nan("")}});
  logger_->Info("nested_bad", {{"peer", LogFields{{"loss", HUGE_VAL}}}});
  logger_->Info("good");
  const auto lines = ParseWithPython(Output());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].object["msg"], "good");
}

TEST_F(LoggerTest, NodeIDReachesLinesOfThreadsStartedBefore) {
  std::atomic<bool> set{false};
  std::thread t([&] {
    while (!set.load()) std::this_thread::yield();
    // Runs only after the flag is set, which follows SetNodeID, so the ID must be seen although
    // the thread began before it was known.
    logger_->Info("from_thread");
  });
  logger_->SetNodeID("n-42");
  set = true;
  t.join();
  const auto lines = ParseWithPython(Output());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].object["node_id"], "n-42");
}

// On Linux a pipe write of up to 4096 bytes is atomic and a pipe holds 65536 bytes by default.
// 3000 stays under the first with room for the other fields; 100000 exceeds the second.
size_t PayloadSize(int thread) { return thread % 2 ? 100000 : 3000; }

// Lines from many threads through one pipe come out whole, one per event.
TEST(LoggerConcurrencyTest, LinesNeverInterleaveThroughAPipe) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  std::string collected;
  // Must run while the writers do: they log about 41 MB in all, and a full pipe would block them
  // for good. The loop ends when read returns 0, once the write end is closed.
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) collected.append(buf, n);
  });
  constexpr int kThreads = 8, kLines = 100;
  {
    Logger logger("agent", p[1]);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
      writers.emplace_back([&logger, t] {
        // Some lines fit one atomic pipe write; others exceed the whole pipe buffer, so the
        // kernel takes them in pieces.
        const std::string payload(PayloadSize(t), static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i)
          logger.Info("tick", {{"thread", t}, {"seq", i}, {"payload", payload}});
      });
    for (auto& w : writers) w.join();
  }
  ::close(p[1]);
  // The write end has to be closed before this join, or the reader would wait for more data
  // forever.
  reader.join();
  ::close(p[0]);

  const auto lines = ParseWithPython(collected);
  ASSERT_EQ(lines.size(), size_t{kThreads * kLines});
  std::vector<int> next(kThreads, 0);
  for (const auto& l : lines) {
    const int t = l.object["thread"];
    // Checked before t is used as an index into next.
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(l.object["seq"], next[t]++);  // each thread's lines in its own order
    // Length and letter both follow from the thread number, so bytes mixed in from another
    // thread's line would show.
    EXPECT_EQ(l.object["payload"], std::string(PayloadSize(t), static_cast<char>('a' + t)));
  }
}

// Set in the child of the death test: proves exit handlers did not run.
std::string* g_cleanup_marker_path = nullptr;
// std::atexit takes a plain function without arguments, so the path has to come through a global.
void WriteCleanupMarker() { testing::WriteFile(*g_cleanup_marker_path, "cleanup ran"); }

TEST_F(LoggerTest, FatalWritesItsLineAndExitsWithStatusOneWithoutCleanups) {
  std::string marker = (dir_ / "marker").string();
  g_cleanup_marker_path = &marker;
  // The statement runs in a child process, so the exit handler is registered there and not in the
  // test program. A normal exit would run it and create the marker file.
  EXPECT_EXIT(
      {
        std::atexit(WriteCleanupMarker);
        logger_->Fatal("config_error", {{"error", Error("invalid mtu")}});
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_FALSE(std::filesystem::exists(marker));
  // The child wrote to the same file, so its line can be read here. This shows that the line was
  // out before the process ended.
  const auto lines = ParseWithPython(Output());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].object["level"], "fatal");
  EXPECT_EQ(lines[0].object["msg"], "config_error");
  EXPECT_EQ(lines[0].object["error"], "invalid mtu");
}

TEST_F(LoggerTest, FatalExitsEvenWhenItsLineCannotBeEncoded) {
  EXPECT_EXIT(logger_->Fatal("boom", {{"v", std::nan("")}}), ::testing::ExitedWithCode(1), "");
  // The exit status is still 1, but no part of the failed line was written.
  EXPECT_EQ(Output(), "");
}

}  // namespace
}  // namespace tavelo::base
