/*
 * Covers the choices made while an agent starts and the signal handling that ends it. Settings are
 * loaded from a flag list and a small environment map, and the error text together with the
 * captured log shows how far loading got. The default TUN name and the serving mode are checked on
 * plain Config values. The last test sends real signals to its own process, so it depends on
 * SignalStop having blocked them first.
 */
#include "core/agent_startup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/signal_stop.h"
#include "testutil/log_capture.h"
#include "testutil/testutil.h"

namespace tavelo::core {
namespace {

using testing::LogCapture;

// The environment holds only HOME, so the flags in args are the settings under test.
Result<Config> LoadAgent(std::vector<std::string> args, LogCapture& log) {
  base::Environment env{{"HOME", "/home/op"}};
  return LoadAgentSettings(args, env, log);
}

// Each stage of the settings step fails with its own message, in the stated order.
TEST(AgentStartupTest, SettingsChecksRunInOrder) {
  const std::string url = "--coordinator-url=https://c.example";
  struct Case {
    std::vector<std::string> args;
    const char* err;
    bool runtime_logged;  // the runtime-mode line comes after validation
  };
  // Each failing row gets past the stages before its own: flag parsing, validation, the https
  // rule, then the MTU floor. That is why runtime_logged turns true from the https row on. The
  // http URL that fails alone is accepted together with --insecure-http.
  const Case cases[] = {
      {{"--mtu=x"}, "parse flags: invalid value \"x\" for flag -mtu: parse error", false},
      {{},
       "configuration validation failed:\n  - agent requires coordinator URL (set via "
       "--coordinator-url or TAVELO_AGENT_COORDINATOR_URL)",
       false},
      {{url, "--runtime-mode=container"},
       "configuration validation failed:\n  - agent runtime mode must be host",
       false},
      {{"--coordinator-url=http://c.example"}, "coordinator url must use https", true},
      {{url, "--mtu=700"}, "mtu too small after quic overhead", true},
      {{"--coordinator-url=http://c.example", "--insecure-http", "--quic-listen="}, nullptr, true},
      {{url}, nullptr, true},
  };
  for (const auto& c : cases) {
    LogCapture log;
    auto cfg = LoadAgent(c.args, log);
    if (c.err == nullptr) {
      ASSERT_TRUE(cfg) << cfg.error().message();
      // No row that succeeds names a mode, so this is the default.
      EXPECT_EQ(cfg->AgentRuntimeMode, "host");
    } else {
      ASSERT_FALSE(cfg);
      EXPECT_EQ(cfg.error().message(), c.err);
    }
    EXPECT_EQ(!log.Messages().empty(), c.runtime_logged) << (c.err ? c.err : "ok");
  }
}

TEST(AgentStartupTest, TunNameDefault) {
  Config c;
  LogCapture log;
  ApplyTunNameDefault(c, log);
  EXPECT_EQ(c.TunName, "tavelo0");
  ASSERT_EQ(log.Messages(), std::vector<std::string>{"tun_name_defaulted"});
  auto fields = log.Events()[0].fields;
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0].key, "tun_name");

  Config named;
  named.TunName = "mesh1";
  // A fresh capture, since the first one already holds an event.
  LogCapture quiet;
  ApplyTunNameDefault(named, quiet);
  EXPECT_EQ(named.TunName, "mesh1");
  EXPECT_TRUE(quiet.Messages().empty());
}

TEST(AgentStartupTest, ServingChoice) {
  // One Config gains settings step by step and keeps the earlier ones, so each result also shows
  // precedence: ACME domains over a TLS pair, and a TLS pair over plain HTTP.
  Config c;
  EXPECT_EQ(ChooseServing(c), ServingMode::kNone);
  c.AllowInsecureHTTP = true;
  EXPECT_EQ(ChooseServing(c), ServingMode::kPlainHTTP);
  c.TLSCert = "cert.pem";
  EXPECT_EQ(ChooseServing(c), ServingMode::kPlainHTTP);  // a pair is needed
  c.TLSKey = "key.pem";
  EXPECT_EQ(ChooseServing(c), ServingMode::kTLS);
  c.ACMEDomains = " , ";
  EXPECT_EQ(ChooseServing(c), ServingMode::kTLS);  // no domain in the list
  c.ACMEDomains = "a.example";
  EXPECT_EQ(ChooseServing(c), ServingMode::kACME);
}

bool Blocked(int sig) {
  sigset_t cur;
  // With a null new set the call changes nothing and only reports the calling thread's mask.
  pthread_sigmask(SIG_SETMASK, nullptr, &cur);
  return sigismember(&cur, sig) == 1;
}

TEST(SignalStopTest, FirstSignalStopsLaterOnesAreAbsorbed) {
  {
    base::SignalStop stop;
    EXPECT_TRUE(Blocked(SIGTERM));
    EXPECT_TRUE(Blocked(SIGINT));
    EXPECT_FALSE(stop.token().stop_requested());
    // The signal has to be blocked by now, or its default action would end the test process.
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    stop.Wait();
    EXPECT_TRUE(stop.token().stop_requested());
    // A second signal is consumed by the watcher and does not end the process.
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    // A blocked signal stays pending until someone takes it, so an empty pending set shows that
    // the watcher did. This must happen before stop is destroyed, because unblocking a pending
    // SIGINT would deliver it with its default action.
    EXPECT_TRUE(testing::WaitFor([] {
      sigset_t pending;
      sigpending(&pending);
      return sigismember(&pending, SIGINT) == 0;
    }));
  }
  // Released: the default actions are back.
  EXPECT_FALSE(Blocked(SIGTERM));
  EXPECT_FALSE(Blocked(SIGINT));
}

}  // namespace
}  // namespace tavelo::core
