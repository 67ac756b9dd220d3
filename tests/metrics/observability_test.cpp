#include "metrics/observability.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "testutil/testutil.h"

namespace tavelo::metrics {
namespace {

TEST(DurationTextTest, GoForms) {
  using namespace std::chrono_literals;
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  const Case cases[] = {
      {0s, "0s"},
      {10s, "10s"},
      {90s, "1m30s"},
      {1500ms, "1.5s"},
      {250ms, "250ms"},
      {1h, "1h0m0s"},
      {3723s, "1h2m3s"},
      {1ns, "1ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {-2s, "-2s"},
      {1001ms, "1.001s"},
      {std::chrono::nanoseconds(36'000'000'000'123), "10h0m0.000000123s"},
  };
  for (const Case& c : cases) EXPECT_EQ(DurationText(c.d), c.want);
}

TEST(ObservabilityTest, LogsItsSettingsWhenBuilt) {
  tavelo::testing::TempDir dir;
  const auto path = dir / "log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  {
    base::Logger log("agent", fd);
    auto obs = Observability::New(DefaultConfig("agent"), &log);
    ASSERT_TRUE(obs.has_value());
    EXPECT_EQ((*obs)->Logger(), &log);
    EXPECT_EQ((*obs)->Registry->Service(), "agent");
    EXPECT_EQ((*obs)->Service(), "agent");
    EXPECT_TRUE((*obs)->Shutdown().has_value());
  }
  ::close(fd);
  const std::string text = tavelo::testing::ReadFile(path);
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  auto line = nlohmann::json::parse(text);
  EXPECT_EQ(line["level"], "info");
  EXPECT_EQ(line["msg"], "observability_initialized");
  EXPECT_EQ(line["service"], "agent");
  EXPECT_EQ(line["postgresql"], false);
  EXPECT_EQ(line["flush_interval"], "10s");
  EXPECT_EQ(line["retention_days"], 365);
}

}  // namespace
}  // namespace tavelo::metrics
