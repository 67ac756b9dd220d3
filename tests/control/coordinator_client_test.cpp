/*
 * Checks the coordinator client over HTTP against an in-process CoordinatorDouble that records
 * what it receives. A typical test scripts replies by method and path, builds a client with
 * MustCreate, makes calls, then compares the returned Result and the recorded requests with exact
 * expectations. Routes without a script answer with success, so a test scripts just the replies it
 * cares about. Replies scripted for one route are used in order, and the last one goes on
 * answering, which the circuit breaker tests need for repeated failures. Error texts are part of
 * the tested contract, so changing a message in the client means changing it here too.
 */
#include "control/coordinator_client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "control/host_fingerprint.h"
#include "core/build_info.h"
#include "testutil/coordinator_double.h"
#include "testutil/test_pki.h"

namespace tavelo::control {
namespace {

using namespace std::chrono_literals;
using tavelo::testing::CoordinatorDouble;
using tavelo::testing::DoubleReply;
using tavelo::testing::TempDir;
using tavelo::testing::WriteFile;

// Uses EXPECT and not ASSERT because a GoogleTest ASSERT can only return from a void function. On
// failure the error is recorded and nullptr comes back, and callers use the pointer without
// testing it. The default token is non-empty, so tests that want no Authorization header must pass
// "" themselves.
std::unique_ptr<Client> MustCreate(const std::string& url, std::string token = "node-token",
                                   ClientOptions options = {}) {
  auto c = Client::Create(url, std::move(token), std::move(options));
  EXPECT_TRUE(c) << c.error().message();
  return c ? std::move(*c) : nullptr;
}

struct ConstructionCase {
  const char* name;
  std::string url;
  // Holds the start of the expected message and not all of it, so parser detail after the prefix
  // may vary.
  std::string error;  // empty: succeeds
  // Compared only when error is empty; failing cases leave it out.
  std::string stored_url;
};

// GoogleTest finds this overload through the parameter's namespace and prints the case name in
// place of a raw byte dump of the struct.
void PrintTo(const ConstructionCase& c, std::ostream* os) { *os << c.name; }

class ClientConstruction : public ::testing::TestWithParam<ConstructionCase> {};

TEST_P(ClientConstruction, ChecksAndNormalisesTheUrl) {
  const auto& c = GetParam();
  auto client = Client::Create(c.url, "");
  if (c.error.empty()) {
    ASSERT_TRUE(client) << client.error().message();
    EXPECT_EQ((*client)->coordinator_url(), c.stored_url);
  } else {
    ASSERT_FALSE(client);
    // Cuts the actual message to the length of the expected prefix. "invalid coordinator URL: "
    // therefore matches whatever reason follows it, while a message shorter than the prefix still
    // fails the comparison.
    EXPECT_EQ(client.error().message().substr(0, c.error.size()), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientConstruction,
    ::testing::Values(
        ConstructionCase{"Empty", "  ", "coordinator URL is required"},
        ConstructionCase{"OtherScheme", "ftp://coord.example",
                         "coordinator URL must use http:// or https:// scheme, got: ftp"},
        ConstructionCase{"NoScheme", "coord.example",
                         "coordinator URL must use http:// or https:// scheme, got: "},
        ConstructionCase{"NoHost", "https://", "coordinator URL must have a host"},
        ConstructionCase{"NoHostWithPath", "https:///v1", "coordinator URL must have a host"},
        ConstructionCase{"Unparsable", "http://coord example", "invalid coordinator URL: "},
        ConstructionCase{"UpperCaseScheme", "HTTPS://coord.example", "", "HTTPS://coord.example"},
        ConstructionCase{"TrailingSlashesAndBlanks", " https://coord.example/base// ", "",
                         "https://coord.example/base"}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain TEST can share this suite name because the parameterised suite is registered under its
// instantiation prefix, as Cases/ClientConstruction. The CA file is read while the client is being
// created, so a bad path shows up here and not at the first call.
TEST(ClientConstruction, UnreadableCaFileFails) {
  auto c =
      Client::Create("https://coord.example", "", {.mesh_ca_cert_path = "/nonexistent/ca.pem"});
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().message().starts_with("create certificate pinner: "))
      << c.error().message();
}

TEST(CoordinatorClient, TrailingSlashesGiveExactlyOneSlashBeforeTheApiPath) {
  CoordinatorDouble coord;
  // The double's URL plus "///" would give "///" and then "/v1/peers" if the parts were simply
  // joined; the recorded path must come out as "/v1/peers".
  auto client = MustCreate(coord.url() + "///");
  ASSERT_TRUE(client->FetchPeers({}));
  auto reqs = coord.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/peers");
}

TEST(CoordinatorClient, BearerTokenOnlyWhenSet) {
  CoordinatorDouble coord;
  ASSERT_TRUE(MustCreate(coord.url(), "tok-1")->FetchPeers({}));
  ASSERT_TRUE(MustCreate(coord.url(), "")->FetchPeers({}));
  // The two calls ran one after the other, so index 0 is the client with a token and index 1 the
  // one with an empty token.
  auto reqs = coord.Requests("GET", "/v1/peers");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-1");
  EXPECT_FALSE(reqs[1].Header("Authorization").has_value());
  EXPECT_FALSE(reqs[0].Header("Content-Type").has_value()) << "GET has no body";
}

// One exchange through a POST endpoint (auto-update result) or a GET endpoint (peers).
struct StatusCase {
  const char* name;
  // Chooses the reply rules under test: the cases below show POST accepting 201 and leaving a 200
  // body unread, while GET refuses 201 and decodes the 200 body.
  bool post;
  DoubleReply reply;
  // Unlike the construction cases, this is compared with the whole message.
  std::string error;  // empty: success
  // Expected answer to whether the error carries kNodeTokenExpiredCode, the code by which callers
  // tell an expired token from other refusals.
  bool token_expired = false;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class ClientStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ClientStatus, MapsRepliesToResults) {
  const auto& c = GetParam();
  CoordinatorDouble coord;
  const std::string path = c.post ? "/v1/auto-update/result" : "/v1/peers";
  coord.Script(c.post ? "POST" : "GET", path, {c.reply});
  auto client = MustCreate(coord.url());
  Result<void> r;
  if (c.post) {
    r = client->PostAutoUpdateResult({}, {.peer_id = "n1", .status = "ok"});
  } else {
    auto peers = client->FetchPeers({});
    // Drops the peer list and keeps just the error, so both kinds of endpoint end in the same
    // Result<void> checks.
    if (!peers) r = std::unexpected(peers.error());
  }
  if (c.error.empty()) {
    EXPECT_TRUE(r) << r.error().message();
    EXPECT_EQ(client->breaker().State(), "closed");
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(r.error().is(kNodeTokenExpiredCode), c.token_expired);
  }
  // A retry would show as a second request. A followed redirect would not, since its Location
  // points away from the double, but it would replace the expected "moved" in the error text.
  EXPECT_EQ(coord.Requests().size(), 1u) << "never retried, redirects never followed";
}

// 304 characters in all. The error keeps the first 256 and adds "...", so neither the remaining
// letters nor TAIL may appear in the message.
const std::string kLongBody = std::string(300, 'a') + "TAIL";

// An expired token needs three things together: a POST, status 401, and the header equal to "1"
// once blanks are trimmed. The value "true", status 403 or a GET each fall back to the ordinary
// "path: body" error. Bodies are trimmed in that error, so " []\n" is reported as "[]". Decoding
// errors carry no path: an empty 200 body gives just "EOF". Text after the first JSON value is
// ignored, so "[] trailing" is a valid empty list.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientStatus,
    ::testing::Values(
        StatusCase{"Post201", true, {.status = 201, .body = "created"}, ""},
        StatusCase{"Post200BodyNotRead", true, {.status = 200, .body = "not json"}, ""},
        StatusCase{"Get201Refused", false, {.status = 201, .body = " []\n"}, "/v1/peers: []"},
        StatusCase{"PostTokenExpired",
                   true,
                   {.status = 401, .body = "expired", .headers = {{"X-Node-Token-Expired", "1"}}},
                   "node token expired",
                   true},
        StatusCase{"PostTokenExpiredBlanks",
                   true,
                   {.status = 401, .body = "x", .headers = {{"X-Node-Token-Expired", " 1 "}}},
                   "node token expired",
                   true},
        StatusCase{
            "PostOtherHeaderValue",
            true,
            {.status = 401, .body = " denied ", .headers = {{"X-Node-Token-Expired", "true"}}},
            "/v1/auto-update/result: denied"},
        StatusCase{"Post403WithHeader",
                   true,
                   {.status = 403, .body = "no", .headers = {{"X-Node-Token-Expired", "1"}}},
                   "/v1/auto-update/result: no"},
        StatusCase{"GetTokenHeaderMeansNothing",
                   false,
                   {.status = 401, .body = "denied", .headers = {{"X-Node-Token-Expired", "1"}}},
                   "/v1/peers: denied"},
        StatusCase{
            "RedirectIsRefused",
            true,
            {.status = 307, .body = "moved", .headers = {{"Location", "http://127.0.0.1:1/x"}}},
            "/v1/auto-update/result: moved"},
        StatusCase{"ErrorCarriesOnlyABodyPrefix",
                   false,
                   {.status = 500, .body = kLongBody},
                   "/v1/peers: " + std::string(256, 'a') + "..."},
        StatusCase{"EmptyErrorBody", false, {.status = 503}, "/v1/peers: "},
        StatusCase{"EmptyBodyFailsDecoding", false, {.status = 200, .body = ""}, "EOF"},
        StatusCase{"WrongTypeFailsDecoding",
                   false,
                   {.status = 200, .body = R"([{"id":7}])"},
                   "json: cannot unmarshal number 7 into Go struct field id of type string"},
        StatusCase{"OnlyTheFirstValueIsRead", false, {.status = 200, .body = "[] trailing"}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CoordinatorClient, ReplyBodiesAreCappedAtOneMebibyte) {
  CoordinatorDouble coord;
  // Two bytes over the cap, counting the brackets. The text is still valid JSON, an empty array
  // padded with blanks, so only the size can be the reason for refusal.
  std::string big = "[" + std::string(kMaxReplyBody, ' ') + "]";
  coord.Script("GET", "/v1/agent/ingress-services", {{.status = 200, .body = big}});
  auto client = MustCreate(coord.url());
  auto r = client->FetchIngressServices({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "/v1/agent/ingress-services: response body exceeds 1048576 bytes");
}

// The lists that grow with the mesh are read past the general cap, up to a cap of their own.
TEST(CoordinatorClient, PeerListsHaveTheirOwnLargerCap) {
  CoordinatorDouble coord;
  std::string peers = "[";
  // Grows until the text passes twice the general cap, which the list endpoint must still accept.
  for (int i = 0; peers.size() <= 2 * kMaxReplyBody; ++i) {
    peers += fmt::format(R"({{"id":"node-{}","mesh_ip":"100.64.{}.{}","status":"online",)"
                         R"("endpoints":["203.0.113.{}:4242","[2001:db8::{:x}]:4242"]}},)",
                         i, i / 250, i % 250 + 1, i % 250 + 1, i);
  }
  // Every entry ends in a comma, so the last comma is overwritten to close the array and keep the
  // JSON valid.
  peers.back() = ']';
  const std::string huge = "[" + std::string(kMaxListReplyBody, ' ') + "]";
  // The first fetch gets the large but permitted list, the second the one that is two bytes over
  // the list cap.
  coord.Script("GET", "/v1/peers", {{.status = 200, .body = peers}, {.status = 200, .body = huge}});
  auto client = MustCreate(coord.url());
  auto listed = client->FetchPeers({});
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_GT(listed->size(), 10000u);
  ASSERT_TRUE(listed->back().endpoints);
  EXPECT_EQ(listed->back().endpoints->size(), 2u);
  auto refused = client->FetchPeers({});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            fmt::format("/v1/peers: response body exceeds {} bytes", kMaxListReplyBody));
}

// Fixture for breaker timing without sleeping. The client reads time through a callback into the
// fixture, so time stands still until a test moves now_.
class BreakerClientTest : public ::testing::Test {
 protected:
  // Must stay above client_: members are initialised in declaration order, and the client's
  // initialiser asks the double for its URL. In reverse, the client is destroyed before the
  // double.
  CoordinatorDouble coord_;
  CircuitBreaker::Clock::time_point now_{CircuitBreaker::Clock::duration(1000h)};
  // The lambda captures this and reads now_ at each call, so later changes to now_ reach the
  // breaker at once.
  std::unique_ptr<Client> client_ = MustCreate(coord_.url(), "t", {.now = [this] { return now_; }});

  // Makes these four routes answer 500 until ClearScript is called. /v1/auto-update/result is left
  // out on purpose of the callers' counts: it still succeeds, which lets a test mix one success
  // into a run of failures.
  void FailEverything() {
    for (const char* path : {"/v1/peers", "/v1/acls/sync", "/v1/relays"})
      coord_.Script("GET", path, {{.status = 500, .body = "down"}});
    coord_.Script("POST", "/v1/heartbeat", {{.status = 500, .body = "down"}});
  }
};

// Follows one breaker through closed, open, failed probe, open again and closed. The failures come
// from different endpoints to show that one count is shared by the whole client.
TEST_F(BreakerClientTest, FiveFailuresFromAnyCallerOpenItAndTheNextCallSendsNothing) {
  FailEverything();
  EXPECT_FALSE(client_->FetchPeers({}));
  EXPECT_FALSE(client_->FetchACLs({}));
  EXPECT_FALSE(client_->FetchRelayInfos({}));
  EXPECT_FALSE(client_->HeartbeatWithKindAndCommandResults({}, {.id = "n1"}));
  // Four failures so far, one short of the threshold.
  EXPECT_EQ(client_->breaker().State(), "closed");
  EXPECT_FALSE(client_->FetchPeers({}));
  EXPECT_EQ(client_->breaker().State(), "open");
  // Baseline for the checks below: a call refused by the open breaker must leave this number
  // unchanged.
  size_t sent = coord_.Requests().size();
  EXPECT_EQ(sent, 5u);

  auto r = client_->FetchACLs({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kBreakerOpenMessage);
  // Exactly 30 s after opening is still too early; the wait has to be exceeded, which the extra
  // millisecond below does.
  now_ += 30s;
  EXPECT_FALSE(client_->FetchPeers({}));
  EXPECT_EQ(coord_.Requests().size(), sent) << "refused calls send nothing";

  now_ += 1ms;
  // The first call after the wait really goes out. Its error is the server's own text and not
  // kBreakerOpenMessage, and its single failure is enough to open the breaker again without five
  // new ones.
  auto probe = client_->FetchPeers({});
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().message(), "/v1/peers: down") << "the probe went out";
  EXPECT_EQ(coord_.Requests().size(), sent + 1);
  EXPECT_EQ(client_->breaker().State(), "open");
  now_ += 30s;
  EXPECT_EQ(client_->FetchPeers({}).error().message(), kBreakerOpenMessage)
      << "open for another 30 s from the failed probe";

  // Now 31 s after the failed probe, so another probe may go out. With the script cleared it
  // succeeds, and one success closes the breaker.
  now_ += 1s;
  coord_.ClearScript();
  EXPECT_TRUE(client_->FetchPeers({}));
  EXPECT_EQ(client_->breaker().State(), "closed");
}

// Eight failures in total, but never five in a row. The success comes from another endpoint, which
// shows that it clears the count for the whole client.
TEST_F(BreakerClientTest, ASuccessInBetweenStartsTheCountAgain) {
  FailEverything();
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(client_->FetchACLs({}));
  EXPECT_TRUE(client_->PostAutoUpdateResult({}, {.peer_id = "n"}));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(client_->FetchACLs({}));
  EXPECT_EQ(client_->breaker().State(), "closed");
}

TEST_F(BreakerClientTest, ResetLetsTheNextCallOutAtOnce) {
  FailEverything();
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(client_->FetchPeers({}));
  ASSERT_EQ(client_->breaker().State(), "open");
  // now_ is not moved in this test, so the reset alone lets the next call through. The request
  // total is five failures plus this one.
  client_->ResetCircuitBreaker();
  coord_.ClearScript();
  EXPECT_TRUE(client_->FetchPeers({}));
  EXPECT_EQ(coord_.Requests().size(), 6u);
}

// Calls that end before sending must count neither as failure nor as success. Four failures come
// first, so the breaker sits one step from opening and either mistake would show.
TEST_F(BreakerClientTest, EmptyIdAndEmptyBatchNeverTouchTheBreaker) {
  FailEverything();
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(client_->FetchPeers({}));
  // If this counted as a failure it would be the fifth and open the breaker. If it counted as a
  // success it would clear the count, and the next failed fetch would not open it.
  auto hb = client_->HeartbeatWithRenewalAndKindAndCommandResults({}, {.id = ""});
  ASSERT_FALSE(hb);
  EXPECT_EQ(hb.error().message(), "node id is empty");
  EXPECT_EQ(client_->breaker().State(), "closed");
  EXPECT_FALSE(client_->FetchPeers({}));
  ASSERT_EQ(client_->breaker().State(), "open");
  EXPECT_TRUE(client_->ReportMeshFirewallObservationBatch({}, {}))
      << "an empty batch succeeds even while open";
  EXPECT_TRUE(coord_.Requests("POST", "/v1/heartbeat").empty());
  EXPECT_TRUE(coord_.Requests("POST", "/v1/firewall/mesh/observe:batch").empty());
}

TEST(CoordinatorClient, UnreachableCoordinatorCountsAsFailure) {
  // Expects nothing to listen on port 1, so the failure comes from the connection and not from a
  // status code. The text after the URL depends on the transport, so only the prefix is compared.
  auto client = MustCreate("http://127.0.0.1:1");
  for (int i = 0; i < 5; ++i) {
    auto r = client->FetchPeers({});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("Get \"http://127.0.0.1:1/v1/peers\": "))
        << r.error().message();
  }
  EXPECT_EQ(client->breaker().State(), "open");
}

// Sends three beats whose replies are a config, a null config and a failure, to show when the held
// self-update settings change. Afterwards it examines the JSON that was sent.
TEST(CoordinatorClient, HeartbeatRequestAndHeldSelfUpdateSettings) {
  CoordinatorDouble coord;
  auto client = MustCreate(coord.url(), "tok");
  // Has to be set before the first beat, since reqs[0] is expected to contain trust_health.
  client->SetTrustHealthSource([] { return RawJson{R"({"ca_installed":true})"}; });
  coord.Script(
      "POST", "/v1/heartbeat",
      {{.status = 200, .body = R"({"id":"n1","auto_update":{"enabled":true,"strategy":"auto"}})"},
       {.status = 200, .body = R"({"id":"n1","auto_update":null})"},
       {.status = 500, .body = "boom"}});
  // The blanks around kind are trimmed before sending. endpoints is set but empty, which must be
  // sent as [] and not left out.
  HeartbeatArgs args{.kind = "  core ",
                     .id = "n1",
                     .endpoints = std::vector<std::string>{},
                     .e2e_public_key = "pub",
                     .stats = RawJson{R"({"cpu":1})"}};
  auto first = client->HeartbeatWithKindAndCommandResults({}, args);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->id, "n1");
  ASSERT_TRUE(client->GetAutoUpdateConfig().has_value());
  EXPECT_EQ(client->GetAutoUpdateConfig()->strategy, "auto");

  // Same arguments through the renewal variant; in the body the difference checked is renew_cert,
  // absent from the first beat and true in this one.
  auto second = client->HeartbeatWithRenewalAndKindAndCommandResults({}, args);
  ASSERT_TRUE(second);
  EXPECT_FALSE(client->GetAutoUpdateConfig().has_value()) << "a reply without it clears it";

  // A value no reply contains, so finding it after the failed beat proves that the beat did not
  // touch the settings.
  client->SetAutoUpdateConfig(AutoUpdateConfig{.enabled = true, .strategy = "kept"});
  EXPECT_FALSE(client->HeartbeatWithKindAndCommandResults({}, args));
  EXPECT_EQ(client->GetAutoUpdateConfig()->strategy, "kept") << "a failed beat keeps it";

  auto reqs = coord.Requests("POST", "/v1/heartbeat");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok");
  // Absent fields are tested with contains, because operator[] on a non-const nlohmann::json
  // object inserts a null member for a missing key.
  auto body = nlohmann::json::parse(reqs[0].body);
  EXPECT_EQ(body["id"], "n1");
  EXPECT_EQ(body["endpoints"], nlohmann::json::array());
  EXPECT_FALSE(body.contains("renew_cert"));
  EXPECT_EQ(body["kind"], "core");
  EXPECT_EQ(body["os"], "linux");
  EXPECT_EQ(body["env"], DetectEnvironment());
  EXPECT_EQ(body["agent_version"], core::build_info::Version);
  EXPECT_EQ(body["stats"], nlohmann::json::parse(R"({"cpu":1})"));
  EXPECT_FALSE(body.contains("inventory"));
  EXPECT_FALSE(body.contains("command_results"));
  EXPECT_EQ(body["trust_health"], nlohmann::json::parse(R"({"ca_installed":true})"));
  // Depends on the machine running the test. Where no fingerprint can be had, the field must be
  // left out and not sent as an empty string.
  std::string fp = CurrentEnrollmentHostFingerprint();
  if (fp.empty()) {
    EXPECT_FALSE(body.contains("host_fingerprint"));
  } else {
    EXPECT_EQ(body["host_fingerprint"], fp);
  }
  EXPECT_EQ(nlohmann::json::parse(reqs[1].body)["renew_cert"], true);
}

TEST(CoordinatorClient, DnsSyncAsksFromZeroForNonPositiveVersions) {
  CoordinatorDouble coord;
  auto client = MustCreate(coord.url());
  // Zero and negative versions are both sent as 0, so -5 never reaches the query string; 42 passes
  // through unchanged.
  for (int64_t v : {int64_t{0}, int64_t{-5}, int64_t{42}}) ASSERT_TRUE(client->FetchDNSSync({}, v));
  auto reqs = coord.Requests("GET", "/v1/dns/sync");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].query, "since_version=0");
  EXPECT_EQ(reqs[1].query, "since_version=0");
  EXPECT_EQ(reqs[2].query, "since_version=42");
  coord.Script("GET", "/v1/dns/sync", {{.status = 404, .body = "gone"}});
  // Here the error names the path together with its query, unlike the endpoints that take no
  // parameters.
  EXPECT_EQ(client->FetchDNSSync({}, 7).error().message(), "/v1/dns/sync?since_version=7: gone");
}

struct RelayCase {
  const char* name;
  DoubleReply reply;
  std::vector<RelayInfo> relays;
  // A prefix of the expected message; when it is set, relays is not looked at.
  std::string error;
};

void PrintTo(const RelayCase& c, std::ostream* os) { *os << c.name; }

class RelayList : public ::testing::TestWithParam<RelayCase> {};

// Both calls read the same scripted reply. FetchRelays must give the public addresses of
// FetchRelayInfos in the same order, and must fail whenever it does.
TEST_P(RelayList, ReadsBothShapes) {
  const auto& c = GetParam();
  CoordinatorDouble coord;
  coord.Script("GET", "/v1/relays", {c.reply});
  auto client = MustCreate(coord.url());
  auto infos = client->FetchRelayInfos({});
  auto addrs = client->FetchRelays({});
  if (!c.error.empty()) {
    ASSERT_FALSE(infos);
    EXPECT_TRUE(infos.error().message().starts_with(c.error)) << infos.error().message();
    EXPECT_FALSE(addrs);
    return;
  }
  ASSERT_TRUE(infos) << infos.error().message();
  EXPECT_EQ(*infos, c.relays);
  ASSERT_TRUE(addrs);
  ASSERT_EQ(addrs->size(), c.relays.size());
  for (size_t i = 0; i < addrs->size(); ++i) EXPECT_EQ((*addrs)[i], c.relays[i].public_addr);
}

// A body may be an array, or an object with a primary and backups, where the primary comes first
// in the result. Entries without an address are dropped: of r1, r2 and r3 only r1 and r3 remain,
// r3 also showing that keys match regardless of case. An empty body is reported by the object
// decoder. Trailing text fails the whole body here, so "[] x" is an error although the peer list
// accepts "[] trailing".
INSTANTIATE_TEST_SUITE_P(
    Cases, RelayList,
    ::testing::Values(
        RelayCase{"BlanksAroundEmptyList", {.body = " \n [] \n"}, {}},
        RelayCase{
            "ArrayDropsEmptyAddresses",
            {.body =
                 R"([{"id":"r1","public_addr":"a:1"},{"id":"r2"},{"ID":"r3","Public_Addr":"c:3"}])"},
            {{"r1", "a:1"}, {"r3", "c:3"}}},
        RelayCase{
            "ObjectPrimaryThenBackups",
            {.body =
                 R"({"primary":{"id":"p","public_addr":"p:1"},"backups":[{"id":"b1","public_addr":"b:1"},{"id":"b2","public_addr":"b:2"}]})"},
            {{"p", "p:1"}, {"b1", "b:1"}, {"b2", "b:2"}}},
        RelayCase{
            "ObjectEmptyPrimaryOneBackup",
            {.body =
                 R"({"primary":{"id":"p","public_addr":""},"backups":[{"id":"b","public_addr":"b:1"}]})"},
            {{"b", "b:1"}}},
        RelayCase{"ObjectWithoutBackupsAndEmptyPrimary", {.body = R"({"primary":{"id":"p"}})"}, {}},
        RelayCase{"EmptyBodyFails", {.body = ""}, {}, "decode relays object: "},
        RelayCase{"TrailingTextFailsTheWholeBody", {.body = "[] x"}, {}, "decode relays array: "},
        RelayCase{"WrongTypeInArray", {.body = R"([{"id":1}])"}, {}, "decode relays array: json: "},
        RelayCase{"RefusedStatus",
                  {.status = 502, .body = " bad gateway "},
                  {},
                  "/v1/relays: bad gateway"}),
    [](const auto& info) { return std::string(info.param.name); });

// Only line feeds at the end are removed: two go in the first reply, while the second keeps the
// carriage return before its line feed. An error body is trimmed on both sides, and this endpoint
// adds the status code and its text to the message.
TEST(CoordinatorClient, SshCaKeyKeepsEverythingButTrailingLineFeeds) {
  CoordinatorDouble coord;
  auto client = MustCreate(coord.url());
  coord.Script("GET", "/v1/system/sshca-pubkey",
               {{.body = "ssh-ed25519 AAAA ca\n\n"},
                {.body = "ssh-ed25519 BBBB ca\r\n"},
                {.status = 404, .body = " no key \n"}});
  EXPECT_EQ(client->FetchRemoteSSHCAPubkey({}).value(), "ssh-ed25519 AAAA ca");
  EXPECT_EQ(client->FetchRemoteSSHCAPubkey({}).value(), "ssh-ed25519 BBBB ca\r");
  auto missing = client->FetchRemoteSSHCAPubkey({});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "/v1/system/sshca-pubkey: 404 Not Found: no key");
}

TEST(CoordinatorClient, NodeTokenTimesAreZeroWhenAbsent) {
  CoordinatorDouble coord;
  auto client = MustCreate(coord.url(), "");
  coord.Script("POST", "/v1/auth/node-token", {{.body = R"({"token":"t1"})"}});
  coord.Script(
      "POST", "/v1/auth/node-token/rotate",
      {{.body = R"({"token":"t2","expires_at":"2030-01-02T03:04:05Z","grace_until":null})"}});
  // The reply has no time fields at all; the rotate reply has one real time and one explicit null.
  // Missing and null must both read as kZeroTime.
  auto t1 = client->RequestNodeToken({}, "n1");
  ASSERT_TRUE(t1) << t1.error().message();
  EXPECT_EQ(t1->token, "t1");
  EXPECT_EQ(t1->expires_at, kZeroTime);
  EXPECT_EQ(t1->grace_until, kZeroTime);
  auto t2 = client->RotateNodeToken({}, "n1");
  ASSERT_TRUE(t2);
  EXPECT_EQ(base::FormatRFC3339Nano(t2->expires_at), "2030-01-02T03:04:05Z");
  EXPECT_EQ(t2->grace_until, kZeroTime);
  // Matches the exact path, so the call to .../rotate is not counted.
  auto reqs = coord.Requests("POST", "/v1/auth/node-token");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"node_id":"n1"})");
}

TEST(CoordinatorClient, ObservationsAndReportsArePosted) {
  CoordinatorDouble coord;
  auto client = MustCreate(coord.url());
  MeshFirewallObservation obs{.node_id = "n1", .allowed = true};
  // Two observations travel in one request, whereas the single report below goes to its own path
  // without ":batch".
  ASSERT_TRUE(client->ReportMeshFirewallObservationBatch({}, {obs, obs}));
  ASSERT_TRUE(client->ReportMeshFirewallObservation({}, obs));
  ASSERT_TRUE(client->ReportIngressCertificate({}, {.domain = "a.example"}));
  auto batch = coord.Requests("POST", "/v1/firewall/mesh/observe:batch");
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(batch[0].body)["observations"].size(), 2u);
  ASSERT_EQ(coord.Requests("POST", "/v1/firewall/mesh/observe").size(), 1u);
  ASSERT_EQ(coord.Requests("POST", "/v1/ingress/certificates/report").size(), 1u);
}

TEST(CoordinatorClient, StopTokenCancelsACallAndCountsAsFailure) {
  CoordinatorDouble coord;
  // Long enough that the reply cannot arrive before the cancellation, so the call must end through
  // the stop token.
  coord.Script("GET", "/v1/peers", {{.delay_ms = 20000}});
  auto client = MustCreate(coord.url());
  std::stop_source stop;
  // Waits until the double has seen the request, so the stop hits a call in flight and not one yet
  // to start. Being declared after coord and stop, the thread is joined before either is
  // destroyed.
  std::jthread canceller([&] {
    coord.WaitForRequests("GET", "/v1/peers", 1);
    stop.request_stop();
  });
  auto r = client->FetchPeers(stop.get_token());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().ends_with("context canceled")) << r.error().message();
}

TEST(CoordinatorClientTls, TrustsTheCaFileAndTheSystemRootsRefuseTheTestCa) {
  CoordinatorDouble coord({.tls = true});
  // The double's certificate comes from its own test authority, so this client can connect only
  // because it is given that CA file.
  auto pinned = MustCreate(coord.url(), "t", {.mesh_ca_cert_path = coord.ca_file().string()});
  auto peers = pinned->FetchPeers({});
  EXPECT_TRUE(peers) << peers.error().message();
  EXPECT_EQ(coord.Requests("GET", "/v1/peers").size(), 1u);

  // Without a CA file the client falls back to the system roots, which do not know the test
  // authority. The handshake fails before any HTTP is sent, so the request count stays at one.
  auto system = MustCreate(coord.url(), "t");
  auto refused = system->FetchPeers({});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("Get \"" + coord.url() + "/v1/peers\": "))
      << refused.error().message();
  EXPECT_EQ(coord.Requests("GET", "/v1/peers").size(), 1u) << "no request crossed the refused TLS";

  // A CA file of another authority refuses the double too.
  tavelo::testing::TestPki other;
  auto other_ca = other.MakeCA("other");
  // The file is a valid certificate, so creation succeeds and the mismatch appears only at the
  // fetch.
  auto wrong = MustCreate(coord.url(), "t", {.mesh_ca_cert_path = other_ca.cert.string()});
  EXPECT_FALSE(wrong->FetchPeers({}));
}

TEST(CoordinatorClient, DesktopDetection) {
  // The environment is checked besides the file system, so variables inherited from a developer's
  // desktop would make every check below true. The changes apply to the whole process and are not
  // restored.
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION"})
    unsetenv(v);
  TempDir bare;
  EXPECT_FALSE(HasDesktopEnvironment(bare.path()));
  setenv("WAYLAND_DISPLAY", "  ", 1);
  EXPECT_FALSE(HasDesktopEnvironment(bare.path())) << "blank values do not count";
  setenv("DESKTOP_SESSION", "xfce", 1);
  EXPECT_TRUE(HasDesktopEnvironment(bare.path()));
  // Must go before the directory checks, which would otherwise pass because of the variable.
  // WAYLAND_DISPLAY stays blank, which was just shown not to count.
  unsetenv("DESKTOP_SESSION");

  TempDir graphical;
  std::filesystem::create_directories(graphical / "etc/systemd/system");
  // The two roots differ only in where default.target points, so the link's destination decides:
  // graphical.target means a desktop, multi-user.target does not.
  std::filesystem::create_symlink("/lib/systemd/system/graphical.target",
                                  graphical / "etc/systemd/system/default.target");
  EXPECT_TRUE(HasDesktopEnvironment(graphical.path()));
  TempDir multiuser;
  std::filesystem::create_directories(multiuser / "etc/systemd/system");
  std::filesystem::create_symlink("/lib/systemd/system/multi-user.target",
                                  multiuser / "etc/systemd/system/default.target");
  EXPECT_FALSE(HasDesktopEnvironment(multiuser.path()));
  TempDir progs;
  std::filesystem::create_directories(progs / "usr/bin");
  // An empty, non-executable-by-content file is enough: the session program's presence under the
  // given root counts, with no default.target there.
  WriteFile(progs / "usr/bin/xfce4-session", "");
  EXPECT_TRUE(HasDesktopEnvironment(progs.path()));
}

}  // namespace
}  // namespace tavelo::control
