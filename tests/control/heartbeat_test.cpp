// The heartbeat loop against the scripted coordinator over real HTTP: when it beats, what
// each request carries, the order in which it calls its sections, how command results travel
// and survive failures and restarts, the inventory schedule, certificate renewal, and the
// token-expired refusal.
#include "control/heartbeat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/json/json_reader.h"
#include "testutil/coordinator_double.h"
#include "testutil/fake_router.h"
#include "testutil/log_capture.h"
#include "testutil/test_pki.h"
#include "testutil/testutil.h"

namespace tavelo::control {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using testing::CoordinatorDouble;
using testing::DoubleReply;
using ::testing::ElementsAre;
using testing::LogCapture;
using testing::ReadFile;
using testing::TempDir;

// A body that is not valid JSON makes parse throw, which fails the test that reads it.
nlohmann::json Body(const testing::RecordedRequest& r) { return nlohmann::json::parse(r.body); }

// An absent list and an empty one both give no ids; a test that must tell them apart checks for
// the field itself. The contains check has to come first, because operator[] on a const object
// must not be used with a missing key.
std::vector<std::string> ResultIds(const nlohmann::json& req) {
  std::vector<std::string> ids;
  if (req.contains("command_results")) {
    for (const auto& r : req["command_results"]) ids.push_back(r["id"]);
  }
  return ids;
}

// Fields in `extra` replace the defaults of the same name, so passing selected_exit_node_id
// overrides the empty one.
std::string Reply(nlohmann::json extra = nlohmann::json::object()) {
  nlohmann::json j = {{"id", "node-1"}, {"is_exit_node", false}, {"selected_exit_node_id", ""}};
  j.update(extra);
  return j.dump();
}

// A host with fixed endpoints and statistics; the inventory comes from `inventory` (none
// without it). Records the mesh IPv6 address each capability report is asked for.
struct FakeHost : HostSection {
  std::optional<std::vector<std::string>> endpoints;
  NodeStats stats;
  // Returning nullopt from this function stands for a failed collection, which is different from
  // an inventory that does not list the mesh address.
  std::function<std::optional<CollectedInventory>(std::string_view)> inventory;
  std::vector<std::string> capabilities_for;

  std::optional<std::vector<std::string>> Endpoints() override { return endpoints; }
  NodeStats Stats() override { return stats; }
  core::AgentCapabilities Capabilities(std::string_view ipv6) override {
    capabilities_for.emplace_back(ipv6);
    // A recognisable value, so that a test can find the host's part in the merged capability
    // report.
    return {.exit_contract_version = "fake-host"};
  }
  std::optional<CollectedInventory> Inventory(std::string_view ipv6) override {
    if (!inventory) return std::nullopt;
    return inventory(ipv6);
  }
};

// An exposure runtime that reports {"mode":"normal"} and records the exit node asked for.
struct FakeExposure : ExposureSection {
  RawJson ExposureStatus(std::string_view exit) const override {
    status_asked.emplace_back(exit);
    return RawJson{R"({"mode":"normal"})"};
  }
  Result<void> ApplyExposure(std::stop_token, const PeerExposureAgentConfig& c,
                             std::string_view) override {
    applied.push_back(c.mode);
    return {};
  }
  void MarkPending(std::string_view, std::string_view, std::string_view) override {}
  // Mutable because ExposureStatus is const and still has to record its argument.
  mutable std::vector<std::string> status_asked;
  std::vector<std::string> applied;
};

// An SSH server on port 22022 whose settings and CA rotations are recorded.
struct FakeSSH : RemoteSSHSection {
  void AugmentCapabilities(core::AgentCapabilities& caps) const override {
    caps.remote_ssh_port = 22022;
  }
  void ApplyRemoteSSH(const std::optional<RemoteSSHAgentConfig>& section) override {
    // An empty optional is recorded too, so the length of the list counts the calls and not the
    // replies that had such a section.
    settings.push_back(section);
  }
  bool RotateSSHCA(std::string_view key, int64_t id) override {
    rotations.emplace_back(key, id);
    return true;
  }
  std::vector<std::optional<RemoteSSHAgentConfig>> settings;
  std::vector<std::pair<std::string, int64_t>> rotations;
};

struct FakeRoutes : MeshRoutesSection {
  std::vector<RawJson> MeshRoutes() override { return {RawJson{R"({"peer_id":"p1"})"}}; }
};

// Connects a real client to the scripted coordinator and keeps the parts the loop borrows. Deps()
// hands out raw pointers to these members, so a loop must end before the fixture does; the tests
// hold it as a local variable.
class HeartbeatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Client::Create(coord_.url(), "node-token-1");
    ASSERT_TRUE(c) << c.error().message();
    client_ = std::move(*c);
    // Asked by the client, not by the loop. It reads the same holder that Deps() gives to the
    // loop, so a report the loop stores there travels in a later request as "trust_health".
    // Without a report the source returns nullopt.
    client_->SetTrustHealthSource([this]() -> std::optional<RawJson> {
      auto r = trust_health_.CurrentTrustHealthReport();
      if (!r) return std::nullopt;
      return RawJson{r->ToJson()};
    });
  }

  // The smallest set a loop runs with: no host, router, SSH, exposure or route section. Tests add
  // the ones they need. Two loops built from it share the cache path, which is how a restart is
  // imitated.
  HeartbeatDeps Deps() {
    HeartbeatDeps d;
    d.client = client_.get();
    d.id = "node-1";
    d.e2e_public_key = "cHVibGlj";
    d.logger = &log_;
    d.trust_health = &trust_health_;
    d.cache_path = tmp_ / "state" / "agent_command_results.json";
    d.exclusions = {};
    return d;
  }

  // Holds the beats of every loop in the test so far, in order of arrival, so an index counts from
  // the start of the test and not from the start of a loop.
  std::vector<nlohmann::json> Beats() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : coord_.Requests("POST", "/v1/heartbeat")) out.push_back(Body(r));
    return out;
  }

  TempDir tmp_;
  CoordinatorDouble coord_;
  std::unique_ptr<Client> client_;
  TrustHealthHolder trust_health_;
  LogCapture log_;
};

TEST_F(HeartbeatTest, BeatsAtOnceThenOnThePeriodAndStopsWhenAsked) {
  {
    // A period far longer than the test: only the immediate first beat can arrive.
    heartbeatLoop loop(Deps(), {.period = 1h});
    // Declared after the loop, so it is destroyed first: its destructor requests a stop and joins,
    // even when an ASSERT leaves the test early, and the loop is never destroyed while running.
    std::jthread task([&](std::stop_token st) { loop.Run(st); });
    ASSERT_TRUE(coord_.WaitForRequests("POST", "/v1/heartbeat", 1, 10s));
    const auto asked = std::chrono::steady_clock::now();
    task.request_stop();
    task.join();
    // With a period of one hour, joining within two seconds shows that the stop interrupts the
    // wait.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);  // the wait ends at once
  }
  EXPECT_EQ(coord_.Requests("POST", "/v1/heartbeat").size(), 1u);

  heartbeatLoop loop(Deps(), {.period = 150ms});
  const auto started = std::chrono::steady_clock::now();
  std::jthread task([&](std::stop_token st) { loop.Run(st); });
  // The coordinator has already counted one beat from the first loop, so five beats of this loop
  // make six in all.
  ASSERT_TRUE(coord_.WaitForRequests("POST", "/v1/heartbeat", 1 + 5, 20s));
  // Four periods at least lie between the first and the fifth beat of this loop.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4 * 150ms);
  task.request_stop();
  // Joined before the last request is read, so that no further beat can arrive between the checks.
  task.join();
  auto b = Beats().back();
  EXPECT_EQ(b["id"], "node-1");
  EXPECT_EQ(b["e2e_public_key"], "cHVibGlj");
  EXPECT_TRUE(b["endpoints"].is_null());  // no endpoint source
  EXPECT_FALSE(b.contains("stats"));
  EXPECT_FALSE(b.contains("inventory"));
  EXPECT_FALSE(b.contains("renew_cert"));
  EXPECT_FALSE(b.contains("kind"));
  EXPECT_EQ(coord_.Requests("POST", "/v1/heartbeat").back().Header("Authorization"),
            "Bearer node-token-1");
}

// A result made from the reply to beat N can travel on beat N+1 at the earliest. By then it is
// held in two places, the loop's own list and the cache, and must be merged into one entry. The
// success of N+1 acknowledges it, so N+2 carries none.
TEST_F(HeartbeatTest, AResultIsListedOnceOnTheNextBeatAndDroppedOnceThatSucceeded) {
  coord_.Script(
      "POST", "/v1/heartbeat",
      {{.body = Reply({{"commands", {{{"id", "c1"}, {"type", "reboot"}}}}})}, {.body = Reply()}});
  heartbeatLoop loop(Deps());
  EXPECT_TRUE(loop.Beat({}));  // N: c1 comes and is answered
  EXPECT_TRUE(loop.Beat({}));  // N+1: the answer, in the reply step's list and the cache
  EXPECT_TRUE(loop.Beat({}));  // N+2: acknowledged
  auto beats = Beats();
  ASSERT_EQ(beats.size(), 3u);
  EXPECT_TRUE(ResultIds(beats[0]).empty());
  EXPECT_THAT(ResultIds(beats[1]), ElementsAre("c1"));
  EXPECT_EQ(beats[1]["command_results"][0]["status"], "failed");
  EXPECT_EQ(beats[1]["command_results"][0]["error"], "unsupported command type \"reboot\"");
  EXPECT_TRUE(ResultIds(beats[2]).empty());
  // The field is left out, not sent as an empty list; ResultIds alone would not show the
  // difference.
  EXPECT_FALSE(beats[2].contains("command_results"));
}

// Beat 1 brings c1, beat 2 sends the answer and gets a 500, beat 3 sends it again and succeeds,
// beat 4 sends nothing. Results may be dropped after a successful beat, never just because they
// were sent.
TEST_F(HeartbeatTest, AFailedBeatSendsTheSameResultsAgain) {
  coord_.Script("POST", "/v1/heartbeat",
                {{.body = Reply({{"commands", {{{"id", "c1"}, {"type", "reboot"}}}}})},
                 {.status = 500, .body = "down"},
                 {.body = Reply()},
                 {.body = Reply()}});
  heartbeatLoop loop(Deps());
  EXPECT_TRUE(loop.Beat({}));
  EXPECT_FALSE(loop.Beat({}));
  EXPECT_TRUE(loop.Beat({}));
  EXPECT_TRUE(loop.Beat({}));
  auto beats = Beats();
  ASSERT_EQ(beats.size(), 4u);
  EXPECT_THAT(ResultIds(beats[1]), ElementsAre("c1"));
  // Compares the whole entries, so the report time and the error text must also be unchanged, not
  // just the id.
  EXPECT_EQ(beats[2]["command_results"], beats[1]["command_results"]);
  EXPECT_TRUE(ResultIds(beats[3]).empty());
  auto err = log_.Find("heartbeat_error");
  EXPECT_EQ(err["node_id"], "node-1");
  EXPECT_EQ(err["error"], "/v1/heartbeat: down");
}

TEST_F(HeartbeatTest, UnacknowledgedResultsOutliveTheProcessAndAreNeverAnsweredTwice) {
  coord_.Script("POST", "/v1/heartbeat",
                {{.body = Reply({{"commands", {{{"id", "c1"}, {"type", "reboot"}}}}})},
                 {.body = Reply({{"commands", {{{"id", "c1"}, {"type", "reboot"}}}}})}});
  std::string first_answer;
  {
    heartbeatLoop loop(Deps());
    // The answer exists after this beat but has not travelled. Leaving the block destroys the
    // loop, so the cache file is all that remains of it.
    EXPECT_TRUE(loop.Beat({}));  // answered, not yet sent
    // The file is an object keyed by command id, with the answer under "result". The time is read
    // here because the restarted loop must repeat it exactly.
    first_answer = nlohmann::json::parse(
        ReadFile(tmp_ / "state" / "agent_command_results.json"))["c1"]["result"]["reported_at"];
  }
  // Built on the same cache path, so it starts with the unsent answer for c1.
  heartbeatLoop restarted(Deps());
  EXPECT_TRUE(restarted.Beat({}));
  EXPECT_TRUE(restarted.Beat({}));
  auto beats = Beats();
  ASSERT_EQ(beats.size(), 3u);
  EXPECT_THAT(ResultIds(beats[1]), ElementsAre("c1"));  // from the file only
  EXPECT_EQ(beats[1]["command_results"][0]["reported_at"], first_answer);
  // The command came again: answered from the cache, with its first report time.
  EXPECT_THAT(ResultIds(beats[2]), ElementsAre("c1"));
  // The result was acknowledged by beat 2, yet it is still known: acknowledged entries stay in the
  // cache, so a command that comes back is answered with the old result and not run again.
  EXPECT_EQ(beats[2]["command_results"][0]["reported_at"], first_answer);
  EXPECT_EQ(log_.Count("agent_command_failed"), 1u);
  // The last scripted reply is served again for the third beat, so c1 arrives twice after the
  // restart and is suppressed both times.
  EXPECT_EQ(log_.Count("agent_command_replay_suppressed"), 2u);
}

// Bytes this process has handed to write(2) and its kin so far.
uint64_t WrittenBytes() {
  std::string io = ReadFile("/proc/self/io");
  auto at = io.find("wchar: ");
  // The label "wchar: " is 7 characters long, so the number starts at `at + 7`, and stoull stops
  // at the end of the line. Without that line the result is 0.
  return at == std::string::npos ? 0 : std::stoull(io.substr(at + 7));
}

// A hostile coordinator repeats a reply of 10,000 commands: a capped share is run and stored
// with one cache write, the rest are refused once, every command is answered exactly once, and
// the cache file, the beats and the bytes written stay small.
TEST_F(HeartbeatTest, AReplyOfManyCommandsIsAnsweredOnceWithBoundedWrites) {
  constexpr int kCommands = 10000;
  nlohmann::json cmds = nlohmann::json::array();
  for (int i = 0; i < kCommands; ++i)
    cmds.push_back({{"id", "cmd-" + std::to_string(i)}, {"type", "reboot"}});
  const std::string hostile = Reply({{"commands", cmds}});
  // Three identical large replies, then an empty one. A beat carries the answers to the reply
  // before it, so four beats are needed to see the answers to all three.
  coord_.Script("POST", "/v1/heartbeat",
                {{.body = hostile}, {.body = hostile}, {.body = hostile}, {.body = Reply()}});
  heartbeatLoop loop(Deps());
  // Read after the large reply has been built and scripted, so the difference covers the four
  // beats.
  const uint64_t before = WrittenBytes();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(loop.Beat({}));
  const uint64_t written = WrittenBytes() - before;

  auto beats = Beats();
  ASSERT_EQ(beats.size(), 4u);
  // Beat 2 answers the first reply: every command once, a capped share run.
  auto answered = ResultIds(beats[1]);
  // The 64 commands that were run and the 9936 that were refused add up to 10000 results in one
  // beat.
  EXPECT_EQ(answered.size(), size_t(kCommands));
  EXPECT_EQ(std::set<std::string>(answered.begin(), answered.end()).size(), size_t(kCommands));
  size_t run = 0;
  for (const auto& r : beats[1]["command_results"]) {
    // The error text is what tells a command that was run from one that was refused, since both
    // are reported as failed.
    if (r["error"] == "unsupported command type \"reboot\"") ++run;
  }
  EXPECT_EQ(run, kMaxCommandsPerReply);
  // The same reply again: the run ones answered from the cache, none refused or run again.
  for (int b : {2, 3}) {
    auto again = ResultIds(beats[b]);
    EXPECT_EQ(again.size(), kMaxCommandsPerReply) << b;
    EXPECT_EQ(std::set<std::string>(again.begin(), again.end()).size(), kMaxCommandsPerReply);
  }
  EXPECT_EQ(log_.Count("agent_command_failed"), kMaxCommandsPerReply);
  EXPECT_EQ(log_.Count("agent_commands_refused"), 1u);
  auto file = nlohmann::json::parse(ReadFile(tmp_ / "state" / "agent_command_results.json"));
  // Just the commands that were run are stored; the 9936 refused ones leave no entry in the file.
  EXPECT_EQ(file.size(), kMaxCommandsPerReply);
  // Four beats of some hundred kilobytes each way and a few writes of a small file, where a
  // write per command would have written the file ten thousand times.
  EXPECT_LT(written, 16u << 20) << written;
  // Index 2 is the third beat, the first one without the refusals. Its 64 results must fit in 64 *
  // 1024 = 65,536 bytes.
  EXPECT_LT(coord_.Requests("POST", "/v1/heartbeat")[2].body.size(), 64u << 10);
}

// A coordinator slower than the beat's deadline: the beat ends at the deadline as a failed
// beat, with its results kept for the next one.
TEST_F(HeartbeatTest, TheWholeBeatEndsByItsDeadline) {
  // The reply would take 8 s against a deadline of 500 ms. Since it is an ordinary successful
  // reply, a failed beat can come from nothing but the deadline.
  coord_.Script("POST", "/v1/heartbeat", {{.body = Reply(), .delay_ms = 8000}});
  heartbeatLoop loop(Deps(), {.beat_deadline = 500ms});
  EXPECT_FALSE(loop.Beat({}));
  EXPECT_EQ(log_.Count("heartbeat_error"), 1u);
}

// update-ca-certificates that never returns: the beats go out on their period all the same,
// one trust pass runs at a time, and stopping the loop kills the hung program.
TEST_F(HeartbeatTest, AHungTrustStoreProgramHoldsNoBeatAndEndsWithTheLoop) {
  std::filesystem::create_directories(tmp_ / "pki");
  testing::TestPki pki(tmp_ / "pki");
  auto ca = pki.MakeCA("mesh-ca");
  const std::filesystem::path bin = tmp_ / "bin";
  std::filesystem::create_directories(bin);
  // The shell appends its own pid and then execs sleep, which keeps that pid, so the recorded
  // number names the program that hangs. Appending gives one line for each start, which is how the
  // test counts passes.
  testing::WriteFile(bin / "update-ca-certificates",
                     "#!/bin/sh\necho $$ >> " + (tmp_ / "pids").string() + "\nexec sleep 1000\n");
  // Without the execute permission the program could not be started and would never hang.
  std::filesystem::permissions(bin / "update-ca-certificates", std::filesystem::perms(0755));
  TrustStoreLocations loc;
  loc.os_bundle_dir = tmp_ / "ca-certificates";
  loc.passwd_file = tmp_ / "passwd";
  testing::WriteFile(loc.passwd_file, "");
  // The test's directory comes first, so its program is found before an installed one. The system
  // directories are still needed for sleep.
  loc.search_path = bin.string() + ":/usr/bin:/bin";
  loc.update_ca_deadline = 20s;  // longer than this test waits for its beats
  // Declared before the loop, which holds a pointer to it, so it outlives the loop.
  MeshTrust trust(loc);
  HeartbeatDeps deps = Deps();
  deps.mesh_trust = &trust;
  deps.cfg.TrustMeshCA = true;
  deps.cfg.MeshCACert = ca.cert.string();

  std::string pid;
  {
    heartbeatLoop loop(std::move(deps), {.period = 200ms});
    std::jthread task([&](std::stop_token st) { loop.Run(st); });
    // Four beats at a period of 200 ms, while the program would sleep for 1000 s: a beat that
    // waited for the trust pass would miss this limit.
    EXPECT_TRUE(coord_.WaitForRequests("POST", "/v1/heartbeat", 4, 10s));
    ASSERT_TRUE(testing::WaitFor([&] { return std::filesystem::exists(tmp_ / "pids"); }, 10s));
    pid = ReadFile(tmp_ / "pids");
    // Removes the newline of the last line. With one pass a bare pid is left; after a second one a
    // newline would remain inside, and the count at the end would find it.
    pid.pop_back();
    EXPECT_TRUE(std::filesystem::exists("/proc/" + pid)) << "still hung while beats went out";
    // Leaving the block joins the thread and then destroys the loop, so the check below runs when
    // both are gone.
    task.request_stop();
  }
  // A killed child keeps its /proc entry until its parent has waited for it, so this shows that
  // the program was reaped as well as killed.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + pid)) << "killed with the loop";
  EXPECT_EQ(std::count(pid.begin(), pid.end(), '\n'), 0) << "one pass at a time: " << pid;
}

TEST_F(HeartbeatTest, AnExpiredNodeTokenFailsTheBeatAndAppliesNothing) {
  // The refusal carries a command in its body to show that the body is ignored, and the header
  // value has blanks around it to show that it is trimmed.
  coord_.Script("POST", "/v1/heartbeat",
                {{.status = 401,
                  .body = Reply({{"commands", {{{"id", "c9"}, {"type", "reboot"}}}}}),
                  .headers = {{"X-Node-Token-Expired", " 1 "}}},
                 {.body = Reply()}});
  heartbeatLoop loop(Deps());
  EXPECT_FALSE(loop.Beat({}));
  EXPECT_EQ(log_.Find("heartbeat_error")["error"], "node token expired");
  EXPECT_EQ(log_.Count("agent_command_failed"), 0u);
  // Not even stored in the cache, so c9 would be run as new if a later reply carried it.
  EXPECT_FALSE(loop.cache().Lookup("c9"));
  EXPECT_TRUE(loop.Beat({}));  // the next tick simply tries again
}

// Without a mesh IPv6 address the inventory goes at 0, 10 and 20 minutes: the beat at 15 is 5
// minutes after the last one sent. With an address the inventory does not list yet, it goes on
// every beat. Once listed, the ten-minute rule holds again, so the beat at 1 minute has none.
TEST_F(HeartbeatTest, InventoryGoesFirstThenEveryTenMinutesOrUntilItShowsTheMeshIPv6) {
  struct Case {
    const char* name;
    std::string mesh_ipv6;
    bool lists;
    std::vector<std::chrono::minutes> beat_at;
    std::vector<bool> carried;
  } cases[] = {
      {"no_ipv6",
       "",
       false,
       {0min, 5min, 9min, 10min, 15min, 20min},
       {true, false, false, true, false, true}},
      {"ipv6_not_listed", "fd74:6176:656c::2", false, {0min, 1min, 2min}, {true, true, true}},
      {"ipv6_listed", "fd74:6176:656c::2", true, {0min, 1min, 10min}, {true, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    coord_.ClearScript();
    // The coordinator keeps its requests from one case to the next, so the beats of this case
    // start at this index.
    const size_t before = coord_.Requests("POST", "/v1/heartbeat").size();
    Time now = *base::ParseRFC3339("2026-03-01T10:00:00Z");
    const Time start = now;
    auto d = Deps();
    d.local_mesh_ipv6 = c.mesh_ipv6;
    d.cache_path.clear();
    std::vector<std::string> asked_for;
    FakeHost host;
    host.inventory = [&](std::string_view ipv6) -> std::optional<CollectedInventory> {
      asked_for.emplace_back(ipv6);
      return CollectedInventory{RawJson{R"({"hostname":"h"})"}, c.lists};
    };
    d.host = &host;
    // The clock reads `now` by reference, so changing the variable below moves the loop's time
    // without any waiting.
    heartbeatLoop loop(std::move(d), {.now = [&] { return now; }});
    for (auto at : c.beat_at) {
      now = start + at;
      ASSERT_TRUE(loop.Beat({}));
    }
    auto all = Beats();
    std::vector<bool> carried;
    for (size_t i = before; i < all.size(); ++i) carried.push_back(all[i].contains("inventory"));
    EXPECT_EQ(carried, c.carried);
    ASSERT_FALSE(asked_for.empty());
    EXPECT_EQ(asked_for[0], c.mesh_ipv6);
    EXPECT_EQ(all[before]["inventory"]["hostname"], "h");
  }
}

TEST_F(HeartbeatTest, AFailedInventoryIsTriedAgainOnTheNextBeat) {
  auto d = Deps();
  int calls = 0;
  FakeHost host;
  host.inventory = [&](std::string_view) -> std::optional<CollectedInventory> {
    if (++calls == 1) return std::nullopt;
    return CollectedInventory{RawJson{"{}"}, true};
  };
  d.host = &host;
  heartbeatLoop loop(std::move(d));
  loop.Beat({});
  loop.Beat({});
  loop.Beat({});
  // Three beats and two collections: the first failed, the second was made on the very next beat
  // without waiting ten minutes, and the third beat came too soon after that success.
  EXPECT_EQ(calls, 2);
  auto beats = Beats();
  EXPECT_FALSE(beats[0].contains("inventory"));
  EXPECT_TRUE(beats[1].contains("inventory"));
  EXPECT_FALSE(beats[2].contains("inventory"));
}

// The selected exit comes from a reply, while the statistics are gathered before sending. The
// first beat therefore asks for the exposure with an empty exit and the second with "exit-7",
// learned from the first reply.
TEST_F(HeartbeatTest, StatisticsCarryTheBeatsOwnPiecesAndTheExposureOfTheSelectedExit) {
  coord_.Script("POST", "/v1/heartbeat", {{.body = Reply({{"selected_exit_node_id", "exit-7"}})}});
  auto d = Deps();
  d.local_mesh_ipv6 = "fd74:6176:656c::2";
  FakeHost host;
  host.endpoints = std::vector<std::string>{"198.51.100.7:4242"};
  host.stats.cpu_usage = 1.5;
  FakeExposure exposure;
  FakeSSH ssh;
  FakeRoutes routes;
  d.host = &host;
  d.exposure = &exposure;
  d.ssh = &ssh;
  d.mesh_routes = &routes;
  heartbeatLoop loop(std::move(d));
  loop.Beat({});
  loop.Beat({});
  EXPECT_THAT(exposure.status_asked, ElementsAre("", "exit-7"));
  EXPECT_THAT(host.capabilities_for, ElementsAre("fd74:6176:656c::2", "fd74:6176:656c::2"));
  auto b = Beats()[0];
  EXPECT_EQ(b["stats"]["cpu_usage"], 1.5);
  // One object built by three contributors: the host supplies the base, the router state adds the
  // exit-node fields and the SSH section adds its port. None may overwrite what another has set.
  const auto& caps = b["stats"]["capabilities"];
  EXPECT_EQ(caps["exit_contract_version"], "fake-host");
  EXPECT_EQ(caps["exit_node_dataplane_state"], "unavailable");  // no router
  EXPECT_EQ(caps["remote_ssh_port"], 22022);
  EXPECT_EQ(b["stats"]["exposure"], nlohmann::json({{"mode", "normal"}}));
  EXPECT_EQ(b["stats"]["mesh_routes"], nlohmann::json::parse(R"([{"peer_id":"p1"}])"));
  EXPECT_EQ(b["endpoints"], nlohmann::json::array({"198.51.100.7:4242"}));
}

TEST_F(HeartbeatTest, StatisticsLeaveOutTheSectionsNotGiven) {
  auto d = Deps();
  FakeHost host;
  d.host = &host;
  heartbeatLoop loop(std::move(d));
  // A host is enough for a statistics object; the fields of the sections that are missing are left
  // out of it. The inventory is absent because this host has no inventory function.
  ASSERT_TRUE(loop.Beat({}));
  auto b = Beats()[0];
  ASSERT_TRUE(b.contains("stats"));
  EXPECT_TRUE(b["endpoints"].is_null());
  EXPECT_FALSE(b["stats"].contains("exposure"));
  EXPECT_FALSE(b["stats"].contains("mesh_routes"));
  EXPECT_FALSE(b["stats"]["capabilities"].contains("remote_ssh_port"));
  EXPECT_FALSE(b.contains("inventory"));
}

// Every section of one beat, writing into one list; "send" marks the coordinator call and
// "commands" the answer to the reply's command.
class BeatRecorder {
 public:
  BeatRecorder(const CoordinatorDouble& coord, const LogCapture& log) : coord_(coord), log_(log) {}
  // The send and the command answers do not pass through a section, so they are noticed from the
  // counters: if one has grown since the previous call, its marker goes in just before this one.
  // An event after the last recorded call would go unseen.
  void Add(std::string call) const {
    const size_t sent = coord_.Requests("POST", "/v1/heartbeat").size();
    if (sent > sent_) calls.push_back("send");
    const size_t answered = log_.Count("agent_command_failed");
    if (answered > answered_) calls.push_back("commands");
    sent_ = sent;
    answered_ = answered;
    calls.push_back(std::move(call));
  }
  // Mutable, like the two counters, because the sections hold the recorder by const reference and
  // some of them record from const methods.
  mutable std::vector<std::string> calls;

 private:
  const CoordinatorDouble& coord_;
  const LogCapture& log_;
  mutable size_t sent_ = 0;
  mutable size_t answered_ = 0;
};

TEST_F(HeartbeatTest, OneBeatGathersThenAppliesItsSectionsInOrder) {
  coord_.Script("POST", "/v1/heartbeat",
                {{.body = Reply({{"exposure", {{"mode", "normal"}}},
                                 {"remote_ssh", {{"enabled", true}}},
                                 {"commands", {{{"id", "c1"}, {"type", "reboot"}}}},
                                 {"sshca_pubkey", "ssh-ed25519 AAAA rotated"},
                                 {"sshca_rotation_id", 2}})}});
  BeatRecorder rec(coord_, log_);
  // These local sections note each call and then do as little as possible. They hold references to
  // the recorder, which is declared before them and so outlives them.
  struct Host : HostSection {
    const BeatRecorder& r;
    explicit Host(const BeatRecorder& rec) : r(rec) {}
    std::optional<std::vector<std::string>> Endpoints() override {
      r.Add("endpoints");
      return std::nullopt;
    }
    NodeStats Stats() override {
      r.Add("stats");
      return {};
    }
    core::AgentCapabilities Capabilities(std::string_view) override {
      r.Add("capabilities");
      return {};
    }
    std::optional<CollectedInventory> Inventory(std::string_view) override {
      r.Add("inventory");
      return std::nullopt;
    }
  } host(rec);
  // Records the call and then passes it to FakeRouter, so the router still behaves like the plain
  // double.
  struct RecRouter : testing::FakeRouter {
    const BeatRecorder& r;
    explicit RecRouter(const BeatRecorder& rec) : r(rec) {}
    RouterStatus Status() const override {
      r.Add("router_status");
      return FakeRouter::Status();
    }
    Result<void> ApplyConfig(std::stop_token st, bool exit, bool masq, const std::string& gw,
                             const std::vector<std::string>& exclude) override {
      r.Add("router_config");
      return FakeRouter::ApplyConfig(st, exit, masq, gw, exclude);
    }
    Result<void> ApplyRouterLANExit(std::stop_token st,
                                    const std::optional<RouterLANExitAgentConfig>& c) override {
      r.Add("lan_exit");
      return FakeRouter::ApplyRouterLANExit(st, c);
    }
  } router(rec);
  struct SSH : RemoteSSHSection {
    const BeatRecorder& r;
    explicit SSH(const BeatRecorder& rec) : r(rec) {}
    void AugmentCapabilities(core::AgentCapabilities&) const override { r.Add("ssh_capabilities"); }
    void ApplyRemoteSSH(const std::optional<RemoteSSHAgentConfig>&) override {
      r.Add("ssh_settings");
    }
    bool RotateSSHCA(std::string_view, int64_t) override {
      r.Add("ssh_ca_rotation");
      return true;
    }
  } ssh(rec);
  struct Exposure : ExposureSection {
    const BeatRecorder& r;
    explicit Exposure(const BeatRecorder& rec) : r(rec) {}
    RawJson ExposureStatus(std::string_view) const override {
      r.Add("exposure_status");
      return RawJson{"{}"};
    }
    Result<void> ApplyExposure(std::stop_token, const PeerExposureAgentConfig&,
                               std::string_view) override {
      r.Add("exposure_apply");
      return {};
    }
    void MarkPending(std::string_view, std::string_view, std::string_view) override {
      r.Add("exposure_pending");
    }
  } exposure(rec);
  struct Routes : MeshRoutesSection {
    const BeatRecorder& r;
    explicit Routes(const BeatRecorder& rec) : r(rec) {}
    std::vector<RawJson> MeshRoutes() override {
      r.Add("mesh_routes");
      return {};
    }
  } routes(rec);

  auto d = Deps();
  d.host = &host;
  d.router = &router;
  d.ssh = &ssh;
  d.exposure = &exposure;
  d.mesh_routes = &routes;
  heartbeatLoop loop(std::move(d));
  ASSERT_TRUE(loop.Beat({}));
  // Everything before "send" goes into the request; everything after it acts on the reply.
  // "router_status" appears once: normal exposure needs no route check, and with no exit selected
  // there is no current gateway to fall back on. The CA rotation comes last, and its call also
  // makes the "commands" marker visible.
  EXPECT_THAT(
      rec.calls,
      ElementsAre("endpoints", "stats", "capabilities", "router_status", "ssh_capabilities",
                  "exposure_status", "mesh_routes", "inventory", "send", "router_config",
                  "lan_exit", "exposure_apply", "ssh_settings", "commands", "ssh_ca_rotation"));
}

// The mesh certificate files as start-up leaves them, issued by `ca`.
struct MeshFiles {
  // Works on copies in a directory of its own, so a renewal overwrites these files while the
  // originals stay available for comparison. The end date decides whether the loop sees the
  // certificate as due.
  MeshFiles(testing::TestPki& pki, const testing::CertFiles& ca, const TempDir& tmp, Time not_after)
      : dir(tmp / "mesh") {
    std::filesystem::create_directories(dir);
    auto leaf = pki.MakeLeaf("old-node", ca, {.not_after = not_after});
    testing::WriteFile(dir / "mesh_ca.pem", ReadFile(ca.cert));
    testing::WriteFile(dir / "mesh_cert.pem", ReadFile(leaf.cert));
    testing::WriteFile(dir / "mesh_key.pem", ReadFile(leaf.key));
  }
  void Into(core::Config& cfg) const {
    cfg.MeshCACert = (dir / "mesh_ca.pem").string();
    cfg.MeshCert = (dir / "mesh_cert.pem").string();
    cfg.MeshKey = (dir / "mesh_key.pem").string();
  }
  std::filesystem::path dir;
};

TEST_F(HeartbeatTest, ARenewalReplyWritesAVerifiablePairThatTheNextBeatReports) {
  std::filesystem::create_directories(tmp_ / "pki");
  testing::TestPki pki(tmp_ / "pki");
  auto ca = pki.MakeCA("mesh-ca");
  MeshFiles files(pki, ca, tmp_, system_clock::now() + 1h);  // under the 6 h threshold
  // Valid for 720 hours, far above the threshold, so the second beat has no reason to ask again.
  auto fresh = pki.MakeLeaf("node-1", ca, {.not_after = system_clock::now() + 24h * 30});
  coord_.Script("POST", "/v1/heartbeat",
                {{.body = Reply({{"mesh_cert", ReadFile(fresh.cert)},
                                 {"mesh_key", ReadFile(fresh.key)},
                                 {"mesh_ca_cert", ReadFile(ca.cert)}})},
                 {.body = Reply({{"mesh_ca_cert", ReadFile(ca.cert)}})}});
  auto d = Deps();
  files.Into(d.cfg);
  heartbeatLoop loop(std::move(d));
  ASSERT_TRUE(loop.Beat({}));
  ASSERT_TRUE(loop.Beat({}));
  auto beats = Beats();
  EXPECT_EQ(beats[0]["renew_cert"], true);
  EXPECT_FALSE(beats[1].contains("renew_cert"));
  EXPECT_EQ(log_.Count("cert_renewed"), 1u);

  // openssl checks the chain on its own, without the code under test. It does not look at the
  // private key, which is why the public keys are compared below.
  auto verify = testing::Run({"openssl", "verify", "-CAfile", (files.dir / "mesh_ca.pem").string(),
                              (files.dir / "mesh_cert.pem").string()});
  EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
  EXPECT_EQ(ReadFile(files.dir / "mesh_cert.pem"), ReadFile(fresh.cert));
  auto cert_pub = testing::Run(
      {"openssl", "x509", "-in", (files.dir / "mesh_cert.pem").string(), "-noout", "-pubkey"});
  auto key_pub =
      testing::Run({"openssl", "pkey", "-in", (files.dir / "mesh_key.pem").string(), "-pubout"});
  // Equal public keys prove that the certificate and the key on disk belong together. A renewal
  // that wrote just one of them would fail here.
  EXPECT_EQ(cert_pub.out, key_pub.out);

  // The first beat reported the old certificate's end, the second the new one's.
  const int64_t old_end = beats[0]["trust_health"]["cert_not_after_unix"];
  const int64_t new_end = beats[1]["trust_health"]["cert_not_after_unix"];
  const int64_t now_unix =
      std::chrono::duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch())
          .count();
  // The real ends are one hour and 30 days from the start of the test; the limits of 2 hours and
  // 29 days leave room for the time it takes.
  EXPECT_LT(old_end, now_unix + 2 * 3600);
  EXPECT_GT(new_end, now_unix + 29 * 24 * 3600);
}

TEST_F(HeartbeatTest, AFailedRenewalBeatIsFollowedByAnotherUntilACertificateIsOnDisk) {
  std::filesystem::create_directories(tmp_ / "pki");
  testing::TestPki pki(tmp_ / "pki");
  auto ca = pki.MakeCA("mesh-ca");
  MeshFiles files(pki, ca, tmp_, system_clock::now() + 1h);
  coord_.Script(
      "POST", "/v1/heartbeat",
      {{.status = 503, .body = "busy"}, {.body = Reply({{"renew_refused_reason", "epoch"}})}});
  auto d = Deps();
  files.Into(d.cfg);
  heartbeatLoop loop(std::move(d));
  EXPECT_FALSE(loop.Beat({}));
  // The beat counts as successful although the renewal was refused, since the request itself was
  // answered.
  EXPECT_TRUE(loop.Beat({}));
  EXPECT_TRUE(loop.Beat({}));
  // The certificate on disk is still near its end after a failed request and after a refusal, so
  // the wish to renew is worked out anew on each beat.
  for (const auto& b : Beats()) EXPECT_EQ(b["renew_cert"], true);
  // The refusal is served for beats 2 and 3, the last scripted reply being repeated; the 503 of
  // beat 1 logs no refusal.
  EXPECT_EQ(log_.Count("cert_renew_refused"), 2u);
}

TEST_F(HeartbeatTest, ANormalReplyMergesARotatedCAAndTheStaleIssuerAsksForRenewalOnce) {
  std::filesystem::create_directories(tmp_ / "pki");
  testing::TestPki pki(tmp_ / "pki");
  auto old_ca = pki.MakeCA("old-ca");
  auto new_ca = pki.MakeCA("new-ca");
  // With 30 days left the end date gives no reason to renew, so the request on the second beat
  // must come from the issuer.
  MeshFiles files(pki, old_ca, tmp_, system_clock::now() + 24h * 30);
  coord_.Script("POST", "/v1/heartbeat",
                {{.body = Reply({{"mesh_ca_cert", ReadFile(new_ca.cert)},
                                 {"sshca_pubkey", "ssh-ed25519 AAAA rotated"},
                                 {"sshca_rotation_id", 4}})},
                 {.body = Reply()}});
  FakeSSH ssh;
  auto d = Deps();
  files.Into(d.cfg);
  d.ssh = &ssh;
  heartbeatLoop loop(std::move(d));
  loop.Beat({});
  loop.Beat({});
  loop.Beat({});
  auto beats = Beats();
  EXPECT_FALSE(beats[0].contains("renew_cert"));
  // After the merge the certificate still comes from old-ca. That prompts one request; the reply
  // brings no certificate, and beat 3 does not repeat it, unlike a certificate near its end, which
  // asks on every beat.
  EXPECT_EQ(beats[1]["renew_cert"], true);  // issuer stale after beat 1
  EXPECT_FALSE(beats[2].contains("renew_cert"));
  EXPECT_EQ(log_.Count("mesh_ca_bundle_merged"), 1u);
  EXPECT_THAT(ReadFile(files.dir / "mesh_ca.pem"),
              ::testing::HasSubstr(ReadFile(new_ca.cert).substr(0, 64)));
  // One entry after three beats, because the key came with the first reply alone; a reply without
  // it causes no rotation.
  EXPECT_THAT(ssh.rotations,
              ElementsAre(std::make_pair(std::string("ssh-ed25519 AAAA rotated"), int64_t{4})));
  // The SSH settings are handed over for each of the three replies, although none of them has a
  // remote_ssh section; the receiver then gets an empty optional.
  EXPECT_EQ(ssh.settings.size(), 3u);
}

}  // namespace
}  // namespace tavelo::control
