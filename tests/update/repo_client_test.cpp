/*
 * Drives the update client against a local HTTPS repository, from the manifest to a verified
 * package in the staging folder. The target comes from memory while that is fresh, then from the
 * repository, and from the cache file on disk when the repository fails; the manual clock moves a
 * test from one to the next. Downloads are accepted only when the digest matches, and a failed one
 * leaves nothing staged. The last test stalls the server to check that a stop token ends both
 * steps.
 */
#include "update/repo_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "metrics/host_readings.h"
#include "testutil/log_capture.h"
#include "update/update_fixtures.h"

namespace tavelo::update {
namespace {

using namespace testing;
using namespace std::chrono_literals;

class FixedSource : public AutoUpdateConfigSource {
 public:
  std::optional<control::AutoUpdateConfig> cfg;
  std::optional<control::AutoUpdateConfig> GetAutoUpdateConfig() const override { return cfg; }
};

struct RepoFixture : ::testing::Test {
  TempDir tmp;
  TestRepo repo;
  ManualClock clock;
  RecordingLog log;
  FixedSource source;
  std::unique_ptr<RepoClient> client;

  // The client is given the test repository's own CA, since plain http is refused, and the manual
  // clock, so tests set the age of memo and cache.
  void SetUp() override {
    std::filesystem::create_directories(tmp / "update");
    client = std::make_unique<RepoClient>(
        RepoOptions{repo.base(), tmp / "update", "1.0.0", repo.ca_pem(), clock.Fn()});
    source.cfg = control::AutoUpdateConfig{.enabled = true, .strategy = "auto"};
  }
};

TEST_F(RepoFixture, ManifestIsMemoisedAndCached) {
  auto deb = BuildDeb(tmp.path(), "1.1.0");
  repo.Publish("1.1.0", deb);
  source.cfg->window = "01:00-02:00";
  auto got = client->fetchAutoUpdateTargetForOS({}, source, &log);
  ASSERT_TRUE(got.target);
  EXPECT_EQ(got.target->Version, "1.1.0");
  EXPECT_EQ(got.target->URL, repo.base() + "/pool/" + deb.filename().string());
  EXPECT_EQ(got.target->Window, "01:00-02:00");
  auto req = repo.server().Requests("GET", "/mesh/version.json");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].Header("User-Agent"), "tavelo-agent/1.0.0");
  EXPECT_TRUE(std::filesystem::exists(client->manifestCachePath()));

  // 30 s later the memo answers, and a cleared window stays in the shared target.
  clock.Advance(std::chrono::seconds(30));
  source.cfg->window.clear();
  got = client->fetchAutoUpdateTargetForOS({}, source, &log);
  ASSERT_TRUE(got.target);
  EXPECT_EQ(got.target->Window, "01:00-02:00");
  EXPECT_EQ(repo.ManifestRequests(), 1u);
  // 150 s after the first fetch the memo no longer answers, so this is the second request.
  clock.Advance(std::chrono::minutes(2));
  EXPECT_TRUE(client->fetchRepoTarget({}));
  EXPECT_EQ(repo.ManifestRequests(), 2u);

  // Repository down: the cache file stands in while it is younger than an hour.
  repo.SetManifest("down", 503);
  clock.Advance(std::chrono::minutes(3));
  got = client->fetchAutoUpdateTargetForOS({}, source, &log);
  ASSERT_TRUE(got.target);
  EXPECT_EQ(got.target->Version, "1.1.0");
  // Sets the file's time to 3700 s before the manual clock, just over the 3600 s allowed. The
  // stale file is then removed and not merely ignored.
  auto aged = tavelo::testing::Run(
      {"touch", "-d", "@" + std::to_string(std::chrono::system_clock::to_time_t(clock()) - 3700),
       client->manifestCachePath().string()});
  ASSERT_EQ(aged.exit_code, 0);
  EXPECT_FALSE(client->fetchAutoUpdateTargetForOS({}, source, &log).target);
  EXPECT_FALSE(std::filesystem::exists(client->manifestCachePath()));

  // No settings: the repository is not asked at all.
  source.cfg.reset();
  size_t before = repo.ManifestRequests();
  EXPECT_FALSE(client->fetchAutoUpdateTargetForOS({}, source, &log).settings);
  EXPECT_EQ(repo.ManifestRequests(), before);
}

TEST_F(RepoFixture, RefusesOtherArchitecturesAndBadManifests) {
  repo.Publish("1.1.0", BuildDeb(tmp.path(), "1.1.0", kOtherArch));
  tavelo::testing::LogCapture capture;
  EXPECT_FALSE(client->fetchAutoUpdateTargetForOS({}, source, &capture).target);
  auto mismatch = capture.Find("auto_update_arch_mismatch");
  EXPECT_EQ(mismatch["level"], "warn");
  EXPECT_EQ(mismatch["arch"], std::string(metrics::BuildArch()));  // "arm" on armhf
  EXPECT_EQ(mismatch["expected_deb"], "_" + std::string(kDebArch) + ".deb");

  // Five minutes outlast the memo, and with the cache file gone nothing earlier can stand in for
  // the bad manifest.
  clock.Advance(std::chrono::minutes(5));
  std::filesystem::remove(client->manifestCachePath());
  // A SHA-256 digest has 64 hex digits; this one is one short. The cached one below has 64
  // characters but none of them is hex, so length alone must not pass.
  repo.SetManifest("{\"version\":\"1.2.0\",\"linux\":{\"url\":\"a_armhf.deb\",\"sha256\":\"" +
                   std::string(63, 'a') + "\"}}");
  EXPECT_FALSE(client->fetchRepoTarget({}));
  EXPECT_FALSE(std::filesystem::exists(client->manifestCachePath()));  // only good ones are kept
  // A cached manifest goes through the same checks.
  WriteFile(client->manifestCachePath(),
            "{\"version\":\"1.2.0\",\"linux\":{\"url\":\"a_armhf.deb\",\"sha256\":\"" +
                std::string(64, 'z') + "\"}}");
  EXPECT_FALSE(client->fetchAutoUpdateTargetForOS({}, source, &log).target);
}

TEST_F(RepoFixture, DownloadsAndVerifies) {
  auto deb = BuildDeb(tmp.path(), "1.1.0");
  repo.Publish("1.1.0", deb);
  auto target = client->fetchRepoTarget({});
  ASSERT_TRUE(target);
  // The manifest's digest in upper case still matches.
  for (auto& c : target->SHA256) c = static_cast<char>(std::toupper(c));
  ASSERT_TRUE(client->downloadAndVerify({}, *target, &log));
  EXPECT_EQ(Sha256Of(client->stagingPath()), Sha256Of(deb));
  EXPECT_TRUE(log.Has("auto_update_download_verified"));

  // A size of 0 sets no limit, as the digest row gets its whole body read. The first row also
  // starts with the verified file from above still staged, so its failure must remove that as
  // well.
  struct Case {
    std::string name;
    AutoUpdateTarget target;
    std::string want;
  } cases[] = {
      {"digest mismatch",
       {"1.1.0", target->URL, std::string(64, '0'), "", "", 0},
       "sha256 mismatch: got "},
      {"not found",
       {"1.1.0", repo.base() + "/pool/missing_armhf.deb", target->SHA256, "", "", 0},
       "download " + repo.base() + "/pool/missing_armhf.deb: HTTP 404"},
      {"larger than the manifest says",
       {"1.1.0", target->URL, target->SHA256, "", "", 100},
       "body larger than 100 bytes"},
      {"plain http",
       {"1.1.0", "http://127.0.0.1:1/a_armhf.deb", target->SHA256, "", "", 0},
       "is not https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client->downloadAndVerify({}, c.target, &log);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
    // The code marks digest mismatches alone, so a caller can tell them from failed transfers.
    EXPECT_EQ(r.error().is(kDigestMismatchCode), c.name == "digest mismatch");
    EXPECT_FALSE(std::filesystem::exists(client->stagingPath()));
  }
}

// A repository that stops answering mid-step: the stop ends the manifest fetch and the
// download at once instead of their 10 s and 5 min limits.
TEST_F(RepoFixture, AStopEndsAStalledFetchOrDownload) {
  auto deb = BuildDeb(tmp.path(), "1.1.0");
  repo.Publish("1.1.0", deb);
  auto target = client->fetchRepoTarget({});
  ASSERT_TRUE(target);
  const std::string pool = "/mesh/pool/" + deb.filename().string();
  // 600000 ms is ten minutes, longer than both limits, so a quick end can only come from the stop.
  repo.server().Script("GET", pool, {{.body_file = deb.string(), .delay_ms = 600000}});
  repo.server().Script("GET", "/mesh/version.json", {{.body = "{}", .delay_ms = 600000}});
  clock.Advance(std::chrono::minutes(3));  // past the manifest memo

  struct Case {
    std::string name;
    std::string path;  // where the stalled request waits
    std::function<bool(std::stop_token)> failed;
  } cases[] = {
      {"manifest", "/mesh/version.json",
       [&](std::stop_token st) { return !client->fetchRepoTarget(st); }},
      {"download", pool,
       [&](std::stop_token st) {
         // A plain failure is not enough here: the error has to name the cancellation, so a
         // timeout would not pass.
         auto r = client->downloadAndVerify(st, *target, &log);
         return !r && r.error().message().find("context canceled") != std::string::npos;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier requests count too: the manifest was already fetched once, so its case waits for the
    // second request.
    const size_t before = repo.server().Requests("GET", c.path).size();
    // The stop source and outcome are declared before the thread, so they outlive it: a jthread
    // joins in its destructor.
    std::stop_source stop;
    std::atomic<int> outcome = -1;  // -1: still waiting
    std::jthread run([&] { outcome = c.failed(stop.get_token()) ? 1 : 0; });
    // Stopping only once the server has the request makes sure that a waiting transfer is
    // interrupted, not one yet to start.
    ASSERT_TRUE(repo.server().WaitForRequests("GET", c.path, before + 1, 10s));
    stop.request_stop();
    EXPECT_TRUE(tavelo::testing::WaitFor([&] { return outcome.load() != -1; }, 10s))
        << "still waiting";
    run.join();
    EXPECT_EQ(outcome.load(), 1);
    EXPECT_FALSE(std::filesystem::exists(client->stagingPath()));
  }
}

}  // namespace
}  // namespace tavelo::update
