// The DNS sync against the coordinator double: the request's version, the unsupported
// back-off (logged once, every tenth tick), other errors, and the domain-change action.
#include "dns/dns_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "control/coordinator_client.h"
#include "testutil/coordinator_double.h"
#include "testutil/log_capture.h"

namespace tavelo::dns {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Ticks taken while the back-off is off run every time and do not count towards the ten. Once it
// is on, nine ticks are skipped and the tenth runs, so of 20 ticks only indexes 9 and 19 ask.
TEST(DNSSyncBackoff, OnlyEveryTenthTickAsksWhileOn) {
  DNSSyncBackoff b;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(b.TickRuns());
  b.Set(true);
  std::vector<bool> runs;
  for (int i = 0; i < 20; ++i) runs.push_back(b.TickRuns());
  std::vector<bool> want(20, false);
  want[9] = want[19] = true;
  EXPECT_EQ(runs, want);
  // Turning it off takes effect on the very next tick, which would otherwise be the first of nine
  // skipped ones.
  b.Set(false);
  EXPECT_TRUE(b.TickRuns());
}

TEST(DNSSync, StepsAgainstTheCoordinator) {
  testing::CoordinatorDouble coord;
  // One reply for each of the six steps, in order, so the expectations below depend on this
  // sequence: two 404s, a server error, a full sync, an update without changes and one that
  // removes a forwarder.
  coord.Script(
      "GET", "/v1/dns/sync",
      {{.status = 404, .body = "404 page not found"},
       {.status = 404, .body = "not found"},
       {.status = 500, .body = "boom"},
       {.body = R"({"version": 9, "full": true, "zones": [{"domain": "corp.example",
                   "enabled": true, "records": []}], "forwarders": [{"domain": "lan.example",
                   "enabled": true, "targets": "[\"192.0.2.53:53\"]"}]})"},
       {.body = R"({"version": 10, "full": false})"},
       {.body = R"({"version": 11, "full": false, "tombstones": [{"domain": "lan.example"}]})"}});
  auto client = control::Client::Create(coord.url(), "node-token");
  ASSERT_TRUE(client.has_value());
  FetchDNSSyncFn fetch = [&](std::stop_token st, int64_t v) {
    return (*client)->FetchDNSSync(st, v);
  };
  magicDNSState state;
  testing::LogCapture log;
  std::vector<std::vector<std::string>> changes;
  DomainChangeFn on_change = [&](const std::vector<std::string>& d) { changes.push_back(d); };
  DNSSyncBackoff backoff;
  std::stop_source stop;
  for (int i = 0; i < 6; ++i) {
    // The step itself does not consult the back-off: it sends a request each time, even while the
    // back-off is on, as the six recorded queries show. Skipping ticks is left to the caller
    // through TickRuns().
    dnsSyncStep(stop.get_token(), fetch, state, on_change, backoff, &log);
    if (i < 3) EXPECT_TRUE(backoff.on()) << i;
  }
  EXPECT_FALSE(backoff.on());
  // Six steps leave four entries: the second 404 is not logged again, and version 10, which
  // changes nothing, is not logged as applied.
  EXPECT_THAT(log.Messages(), ElementsAre("dns_sync_unsupported", "dns_sync_error",
                                          "dns_sync_applied", "dns_sync_applied"));
  auto applied = log.Find("dns_sync_applied");
  EXPECT_EQ(applied["version"], 9);
  EXPECT_EQ(applied["full"], true);
  EXPECT_EQ(applied["zones"], 1);
  EXPECT_EQ(applied["forwarders"], 1);
  EXPECT_EQ(applied["tombstones"], 0);
  // Each call gets the whole set of domains still held, not the difference: removing lan.example
  // in version 11 reports corp.example alone. The empty version 10 makes no call.
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_THAT(changes[0], UnorderedElementsAre("corp.example", "lan.example"));
  EXPECT_THAT(changes[1], ElementsAre("corp.example"));
  std::vector<std::string> queries;
  for (const auto& r : coord.Requests("GET", "/v1/dns/sync")) queries.push_back(r.query);
  // The version asked for moves only on success, so it stays 0 until version 9 has been taken.
  // Version 10 still advances it although it brought no changes.
  EXPECT_THAT(queries, ElementsAre("since_version=0", "since_version=0", "since_version=0",
                                   "since_version=0", "since_version=9", "since_version=10"));
}

}  // namespace
}  // namespace tavelo::dns
