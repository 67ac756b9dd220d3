/*
 * Runs enrollment against CoordinatorDouble, a scripted coordinator that also records the requests
 * it receives. A test scripts replies by method and path, takes its settings from the fixture,
 * calls LoadOrEnroll or Enroll, and then checks the returned identity, the requests, the identity
 * file or the prompt. Settings with an API or enrollment token lead to /v1/enroll; without one the
 * device flow starts and polls for approval. FakeClock stands in for time, so the polling waits
 * take no real time.
 */
#include "control/enrollment.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "testutil/test_pki.h"
#include "testutil/coordinator_double.h"
#include "testutil/log_capture.h"
#include "testutil/testutil.h"

namespace tavelo::control {
namespace {

using namespace std::chrono_literals;
using testing::CoordinatorDouble;
using testing::DoubleReply;
using testing::LogCapture;
using testing::TestPki;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// A usable mesh CA, certificate and key, made once for every test here.
struct MeshMaterial {
  // PEM text, not file paths.
  std::string ca, cert, key;
};
// The function-local static is built on first use, so tests that never ask for the material do not
// pay for making keys. Callers get a reference that stays valid until the program ends.
const MeshMaterial& Material() {
  static const MeshMaterial m = [] {
    static TempDir dir;
    TestPki pki(dir.path());
    auto ca = pki.MakeCA("mesh-ca");
    auto leaf = pki.MakeLeaf("node", ca, testing::MeshNode("/CN=node-9"));
    return MeshMaterial{ReadFile(ca.cert), ReadFile(leaf.cert), ReadFile(leaf.key)};
  }();
  return m;
}

// The material's JSON keys, to end a reply object with.
std::string MaterialJson(const MeshMaterial& m = Material()) {
  // dump() gives a complete object and substr(1) cuts off its opening brace, leaving
  // "mesh_ca_cert":...} with the closing brace. The text before it must therefore open the object
  // and end with a comma. Going through dump() also escapes the line breaks in the PEM text.
  return nlohmann::json{{"mesh_ca_cert", m.ca}, {"mesh_cert", m.cert}, {"mesh_key", m.key}}
      .dump()
      .substr(1);
}

// Holds two traps for the tests: the public key is not the one the agent sent, and there is no
// mesh_ipv6, so the agent has to supply both itself.
std::string EnrollReply(const MeshMaterial& m = Material()) {
  return R"({"id":"node-9","name":"edge","mesh_ip":"100.64.0.9","dns_name":"edge.tavelo.mesh",)"
         R"("kind":"peer","e2e_public_key":"from-coordinator","token":"node-token-9",)"
         R"("token_expires_at":"2031-05-06T07:08:09Z",)" +
         MaterialJson(m);
}

// A device-authorization flow's time: each wait moves the clock on at once.
struct FakeClock {
  // Starts at the real time and afterwards moves only when a wait is made.
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  std::vector<std::chrono::nanoseconds> waits;
  // Lets a test act in the middle of a wait. Returning false makes the wait report that it was cut
  // short.
  std::function<bool()> on_wait = [] { return true; };
  // Both functions hold a pointer to this object, so it must outlive the EnrollClock and stay
  // where it is.
  EnrollClock Get() {
    return {[this] { return now; },
            [this](std::stop_token stop, std::chrono::nanoseconds d) {
              waits.push_back(d);
              now += d;
              // on_wait runs before the stop check, so a stop requested inside it already counts
              // for this wait. The wait was recorded and the clock moved before that, even when
              // the result is false.
              return on_wait() && !stop.stop_requested();
            }};
  }
};

class EnrollmentTest : public ::testing::Test {
 protected:
  // Sets no token, so on its own it leads to the device flow; tests add the token they need.
  EnrollmentSettings Settings() const {
    EnrollmentSettings s;
    // The extra slash checks that joining paths copes with it: the requests must still arrive at
    // /v1/enroll, and the prompt must show no double slash.
    s.coordinator_url = coord_.url() + "/";
    s.node_name = "edge";
    // The spaces and the capital are deliberate. The request must carry "platform", so the value
    // is trimmed, its case is ignored and the name is mapped.
    s.node_kind = " System ";
    // The fixture does not make the state directory; saving the identity has to cope with that.
    s.identity_path = (tmp_ / "state" / "identity.json").string();
    s.mesh_ca_cert = coord_.ca_file().string();
    return s;
  }
  // Opens the prompt file anew and empties it, so Prompt() shows only what was written since the
  // last call.
  EnrollOptions Options() {
    prompt_fd_ = ::open((tmp_ / "prompt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    return EnrollOptions{.clock = clock_.Get(), .prompt_fd = prompt_fd_};
  }
  void TearDown() override {
    // The descriptor is still -1 in tests that never call Options().
    if (prompt_fd_ >= 0) ::close(prompt_fd_);
  }
  std::string Prompt() const { return ReadFile(tmp_ / "prompt"); }

  TempDir tmp_;
  CoordinatorDouble coord_{{.tls = true}};
  // The clock handed out by Options() points here, so tests can change on_wait or read waits after
  // the call.
  FakeClock clock_;
  LogCapture log_;
  int prompt_fd_ = -1;
};

// The two credentials travel separately: the enrollment token goes into the Authorization header
// and the one-time key into the body.
TEST_F(EnrollmentTest, TokenEnrollmentStoresTheIdentityWithFreshKeys) {
  coord_.Script("POST", "/v1/enroll", {{.status = 201, .body = EnrollReply()}});
  EnrollmentSettings s = Settings();
  s.enrollment_token = "enroll-token";
  s.auth_key = "one-time";
  s.exit_node_intent = true;
  auto e = LoadOrEnroll({}, s, &log_, Options());
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->id, "node-9");
  EXPECT_EQ(e->token, "node-token-9");
  EXPECT_EQ(e->mesh_ipv6, "fd74:6176:656c::9");
  // The agent keeps the public key it made, since a key from the reply would not match its private
  // key. The request body below must carry the same key.
  EXPECT_NE(e->e2e_public_key, "from-coordinator");

  auto reqs = coord_.Requests("POST", "/v1/enroll");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer enroll-token");
  EXPECT_EQ(reqs[0].Header("X-Tavelo-Control-Plane"), "enrollment");
  EXPECT_THAT(reqs[0].Header("User-Agent").value_or(""), ::testing::StartsWith("tavelo-agent/"));
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  auto body = nlohmann::json::parse(reqs[0].body);
  EXPECT_EQ(body["name"], "edge");
  EXPECT_EQ(body["kind"], "platform");
  EXPECT_EQ(body["os"], "linux");
  EXPECT_EQ(body["exit_node"], true);
  EXPECT_EQ(body["auth_key"], "one-time");
  EXPECT_EQ(body["e2e_public_key"], e->e2e_public_key);

  struct stat st {};
  ASSERT_EQ(::stat(s.identity_path.c_str(), &st), 0);
  // The mask removes the file type bits and keeps the permissions. The file holds private keys and
  // a token, so only its owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  auto saved = LoadEnrollment(s.identity_path);
  ASSERT_TRUE(saved && saved->exists);
  // Compares the encoded records, which covers all written fields at once.
  EXPECT_EQ(ToJson(saved->record), ToJson(*e));
  EXPECT_THAT(ReadFile(s.identity_path), ::testing::HasSubstr("2031-05-06T07:08:09Z"));
}

// Only 201 counts as success here. The 200 reply holds a token and a private key, so the error
// names the status instead of quoting the body. Bodies of real errors are quoted, trimmed and cut:
// 1000 characters become 256 plus "...".
TEST_F(EnrollmentTest, RefusedTokenEnrollmentNeverShowsASuccessBody) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {200, EnrollReply(), "enroll failed: status 200"},
      {403, "  forbidden  ", "enroll failed: forbidden"},
      {500, std::string(1000, 'x'), "enroll failed: " + std::string(256, 'x') + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    coord_.Script("POST", "/v1/enroll", {{.status = c.status, .body = c.body}});
    EnrollmentSettings s = Settings();
    s.api_token = "t";
    auto e = Enroll({}, s, "pub");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), c.want);
  }
  // The object at the start is complete, but text after it makes the whole reply invalid.
  coord_.Script("POST", "/v1/enroll", {{.status = 201, .body = "{\"id\":\"x\"} trailing"}});
  EnrollmentSettings s = Settings();
  s.api_token = "t";
  auto e = Enroll({}, s, "pub");
  ASSERT_FALSE(e);
  EXPECT_THAT(e.error().message(), ::testing::StartsWith("decode response: "));
}

// The certificate, key and CA bundle are checked before anything is saved, so a bad reply cannot
// leave an identity behind that later starts would load.
TEST_F(EnrollmentTest, UnusableMeshMaterialFailsEnrollmentAndNothingIsWritten) {
  TempDir other_dir;
  TestPki other(other_dir.path());
  auto other_ca = other.MakeCA("other-ca");
  // A valid key from another authority. It parses well, so only a check that key and certificate
  // belong together can refuse it.
  auto other_leaf = other.MakeLeaf("other", other_ca, testing::MeshNode("/CN=other"));
  const MeshMaterial& good = Material();
  struct Case {
    MeshMaterial material;
    std::string want_prefix;
  } cases[] = {
      {{good.ca, good.cert, ReadFile(other_leaf.key)}, "mesh certificate from coordinator: "},
      {{good.ca, "not a certificate", good.key}, "mesh certificate from coordinator: "},
      {{"no PEM here", good.cert, good.key},
       "mesh CA bundle from coordinator holds no certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_prefix);
    coord_.Script("POST", "/v1/enroll", {{.status = 201, .body = EnrollReply(c.material)}});
    EnrollmentSettings s = Settings();
    s.api_token = "t";
    auto e = LoadOrEnroll({}, s, &log_, Options());
    ASSERT_FALSE(e);
    EXPECT_THAT(e.error().message(), ::testing::StartsWith(c.want_prefix));
    EXPECT_FALSE(std::filesystem::exists(s.identity_path));
  }
}

TEST_F(EnrollmentTest, RepliesAreReadOnlyUpToOneMebibyte) {
  // 2 << 20 is 2097152 bytes, twice the limit of 1048576.
  const std::string huge(2 << 20, ' ');
  coord_.Script("POST", "/v1/enroll", {{.status = 201, .body = huge}});
  EnrollmentSettings s = Settings();
  s.api_token = "t";
  auto e = Enroll({}, s, "pub");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "read response body: response body exceeds 1048576 bytes");

  // The device flow has the same limit, but its error starts with different words.
  coord_.Script("POST", "/v1/auth/device", {{.status = 200, .body = huge}});
  e = Enroll({}, Settings(), "pub", Options());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(),
            "decode device auth response: response body exceeds 1048576 bytes");
}

TEST_F(EnrollmentTest, StopEndsTheFirstRequestInFlight) {
  // The coordinator would answer long after the 15 s limit; only the stop can end these.
  coord_.Script("POST", "/v1/enroll", {{.status = 201, .body = EnrollReply(), .delay_ms = 60000}});
  coord_.Script("POST", "/v1/auth/device", {{.status = 200, .body = "{}", .delay_ms = 60000}});
  for (bool with_token : {true, false}) {
    SCOPED_TRACE(with_token);
    EnrollmentSettings s = Settings();
    if (with_token) s.api_token = "t";
    std::stop_source stop;
    // Declared after stop, so it is joined before stop is destroyed.
    std::jthread stopper([&] {
      // Stop once the request has reached the coordinator.
      coord_.WaitForRequests("POST", with_token ? "/v1/enroll" : "/v1/auth/device", 1);
      stop.request_stop();
    });
    // The stopper acts only after the request has arrived, so this call is waiting for a reply
    // when the stop comes.
    auto e = Enroll(stop.get_token(), s, "pub", Options());
    ASSERT_FALSE(e);
    EXPECT_THAT(e.error().message(), ::testing::HasSubstr("context canceled"));
  }
}

// The CA file is read before any request is made, so the API token is never sent over a connection
// that could not be checked against it. This also shows that a null log is accepted.
TEST_F(EnrollmentTest, UnusableMeshCAFailsWithoutContactingAnyone) {
  WriteFile(tmp_ / "empty-ca.pem", "no certificates here");
  EnrollmentSettings s = Settings();
  s.api_token = "secret";
  s.mesh_ca_cert = (tmp_ / "empty-ca.pem").string();
  auto e = LoadOrEnroll({}, s, nullptr, Options());
  ASSERT_FALSE(e);
  EXPECT_THAT(e.error().message(), ::testing::HasSubstr("empty-ca.pem is unusable"));
  EXPECT_TRUE(coord_.Requests().empty());
  EXPECT_FALSE(std::filesystem::exists(s.identity_path));
}

TEST_F(EnrollmentTest, PinnedClientIsBuiltOncePerPath) {
  auto a = CreatePinnedHTTPClient(coord_.ca_file().string(), 15s);
  auto b = CreatePinnedHTTPClient(coord_.ca_file().string(), 15s);
  ASSERT_TRUE(a && b);
  // The same pointer means the second call got the first client back, not an equal copy.
  EXPECT_EQ(a->get(), b->get());
  auto system = CreatePinnedHTTPClient("", 15s);
  ASSERT_TRUE(system);
  // An empty path pins nothing: the client has no root certificates of its own set.
  EXPECT_FALSE((*system)->options().trusted_roots_pem.has_value());
}

// A pending answer, a refusal with 403 and a body that is not JSON all let the polling go on. The
// expired_token answer ends it, at the fourth poll.
TEST_F(EnrollmentTest, DeviceAuthorizationPollsUntilExpiredAnswer) {
  coord_.Script(
      "POST", "/v1/auth/device",
      {{.status = 200,
        .body = R"({"device_code":"dev-1","user_code":"AB\u001b[2JCD",)"
                R"("verification_uri":"/activate","verification_uri_complete":"/activate?c=ABCD",)"
                R"("expires_in":600,"interval":1})"}});
  coord_.Script("POST", "/v1/auth/device/poll",
                {{.status = 428, .body = R"({"error":"authorization_pending"})"},
                 {.status = 403, .body = R"({"error":"access_denied"})"},
                 {.status = 200, .body = "not json"},
                 {.status = 400, .body = R"({"error":"expired_token"})"}});
  auto e = LoadOrEnroll({}, Settings(), &log_, Options());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "device authorization expired, please try again");
  auto polls = coord_.Requests("POST", "/v1/auth/device/poll");
  ASSERT_EQ(polls.size(), 4u);
  EXPECT_EQ(nlohmann::json::parse(polls[0].body), nlohmann::json({{"device_code", "dev-1"}}));
  EXPECT_FALSE(polls[0].Header("Authorization").has_value());
  EXPECT_EQ(polls[0].Header("X-Tavelo-Control-Plane"), "enrollment");
  // The coordinator asked for an interval of 1 s, yet the waits are 5 s. In the next test an
  // interval of 3 s is used as given.
  EXPECT_THAT(clock_.waits, ::testing::Each(std::chrono::nanoseconds(5s)));
  const std::string base = coord_.url();
  EXPECT_EQ(Prompt(),
            "\n  To authenticate this device, open the following URL in your browser:\n  " + base +
                "/activate?c=ABCD\n\n  Or visit " + base +
                "/activate and enter code: AB[2JCD\n\n  Waiting for approval...\n");
  auto dev = coord_.Requests("POST", "/v1/auth/device");
  ASSERT_EQ(dev.size(), 1u);
  auto body = nlohmann::json::parse(dev[0].body);
  EXPECT_EQ(body["name"], "edge");
  EXPECT_EQ(body["os"], "linux");
  EXPECT_TRUE(body.contains("env"));
}

TEST_F(EnrollmentTest, DeviceAuthorizationApprovalAndPeriods) {
  coord_.Script("POST", "/v1/auth/device",
                {{.status = 200,
                  .body = R"({"device_code":"d","user_code":"U","verification_uri":"/a",)"
                          R"("verification_uri_complete":"/a?u","expires_in":600,"interval":3})"}});
  coord_.Script("POST", "/v1/auth/device/poll",
                {{.status = 428, .body = R"({"error":"authorization_pending"})"},
                 {.status = 200,
                  .body = R"({"id":"node-3","name":"n3","mesh_ip":"100.64.0.3","dns_name":"n3.m",)"
                          R"("token":"tok-3",)" +
                          MaterialJson()}});
  auto e = LoadOrEnroll({}, Settings(), &log_, Options());
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->id, "node-3");
  EXPECT_EQ(e->token, "tok-3");
  EXPECT_EQ(e->mesh_key, Material().key);
  EXPECT_EQ(e->mesh_ipv6, "fd74:6176:656c::3");
  // Two waits for two polls: the flow waits before each poll, including the first.
  EXPECT_THAT(clock_.waits, ::testing::ElementsAre(3s, 3s));
  EXPECT_THAT(Prompt(), ::testing::EndsWith("Waiting for approval...\n  Device approved!\n"));
  EXPECT_TRUE(LoadEnrollment(Settings().identity_path)->exists);
}

// Takes the flow through three early ends: no time left, a stop during the wait, and a refused
// first request.
TEST_F(EnrollmentTest, DeviceAuthorizationDeadlineAndCancellation) {
  coord_.Script("POST", "/v1/auth/device",
                {{.status = 200,
                  .body = R"({"device_code":"d","user_code":"U","verification_uri":"/a",)"
                          R"("verification_uri_complete":"/a?u","expires_in":0,"interval":5})"}});
  auto e = Enroll({}, Settings(), "pub", Options());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "device authentication failed: status 200");
  // With expires_in at 0 the deadline has passed before the first poll, so none is sent.
  EXPECT_TRUE(coord_.Requests("POST", "/v1/auth/device/poll").empty());

  coord_.Script("POST", "/v1/auth/device",
                {{.status = 200,
                  .body = R"({"device_code":"d","user_code":"U","verification_uri":"/a",)"
                          R"("verification_uri_complete":"/a?u","expires_in":600,"interval":5})"}});
  std::stop_source stop;
  // Stops in the middle of the first wait, so no poll reply needs to be scripted.
  clock_.on_wait = [&] {
    stop.request_stop();
    return false;
  };
  e = Enroll(stop.get_token(), Settings(), "pub", Options());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "context canceled");

  coord_.Script("POST", "/v1/auth/device", {{.status = 503, .body = "  down  "}});
  e = Enroll({}, Settings(), "pub", Options());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "device auth failed: down");
}

// A stored identity without a token must fetch one, save it, and not enroll again.
TEST_F(EnrollmentTest, LoadedIdentityGetsANodeTokenThroughThePinnedCA) {
  EnrollmentSettings s = Settings();
  s.api_token = "api";
  Enrollment stored{.id = "node-4", .name = "n", .mesh_ip = "100.64.0.4", .dns_name = "d"};
  // Real keys and a filled IPv6 address leave nothing to repair, so the exact list of log messages
  // below holds.
  auto keys = GenerateE2EKeypair();
  stored.e2e_public_key = keys->public_key;
  stored.e2e_private_key = keys->private_key;
  stored.mesh_ipv6 = "fd74:6176:656c::4";
  ASSERT_TRUE(SaveEnrollment(s.identity_path, stored));

  auto e = LoadOrEnroll({}, s, &log_, Options());
  ASSERT_TRUE(e) << e.error().message();
  // No reply was scripted; the double answers by itself with a token built from the node id.
  EXPECT_EQ(e->token, "node-token-node-4");
  auto reqs = coord_.Requests("POST", "/v1/auth/node-token");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer api");
  EXPECT_EQ(LoadEnrollment(s.identity_path)->record.token, "node-token-node-4");
  EXPECT_THAT(log_.Messages(), ::testing::ElementsAre("requesting_node_token", "identity_loaded"));
  EXPECT_TRUE(coord_.Requests("POST", "/v1/enroll").empty());
}

// A 200 reply with an empty token is logged but does not fail the load, and the file keeps the
// same bytes.
TEST_F(EnrollmentTest, EmptyNodeTokenIsLoggedAndTheFileStaysAsItWas) {
  coord_.Script("POST", "/v1/auth/node-token", {{.status = 200, .body = R"({"token":""})"}});
  EnrollmentSettings s = Settings();
  s.enrollment_token = "tok";
  Enrollment stored{.id = "node-5", .name = "n", .mesh_ip = "100.64.0.5", .dns_name = "d"};
  auto keys = GenerateE2EKeypair();
  stored.e2e_public_key = keys->public_key;
  stored.e2e_private_key = keys->private_key;
  stored.mesh_ipv6 = "fd74:6176:656c::5";
  ASSERT_TRUE(SaveEnrollment(s.identity_path, stored));
  std::string before = ReadFile(s.identity_path);
  auto e = LoadOrEnroll({}, s, &log_, Options());
  ASSERT_TRUE(e);
  EXPECT_EQ(ReadFile(s.identity_path), before);
  auto failed = log_.Find("node_token_request_failed");
  ASSERT_FALSE(failed.is_null());
  // The request itself succeeded, so there is no error to report and the field is null.
  EXPECT_TRUE(failed["error"].is_null());
  EXPECT_EQ(failed["node_id"], "node-5");

  // With only the one-time key nothing is asked for.
  EnrollmentSettings only_key = Settings();
  only_key.auth_key = "once";
  coord_.ClearScript();
  ASSERT_TRUE(LoadOrEnroll({}, only_key, nullptr, Options()));
  // Still the one request from the first load. The one-time key alone does not start another.
  EXPECT_EQ(coord_.Requests("POST", "/v1/auth/node-token").size(), 1u);
}

TEST_F(EnrollmentTest, LoadedIdentityIsRepaired) {
  EnrollmentSettings s = Settings();
  struct Case {
    const char* name;
    Enrollment stored;
    // Whether loading is expected to rewrite the file.
    bool saved;
  } cases[] = {
      {"missing_private_key",
       {.id = "a",
        .mesh_ip = "100.64.0.8",
        .mesh_ipv6 = "fd74:6176:656c::8",
        .e2e_public_key = "p",
        .token = "t"},
       true},
      {"blank_ipv6", {.id = "b", .mesh_ip = "100.64.0.8", .mesh_ipv6 = "  ", .token = "t"}, true},
      {"ip_outside_mesh", {.id = "c", .mesh_ip = "10.0.0.1", .token = "t"}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The other cases get real keys, so that key repair does not rewrite the file and blur what
    // they check.
    if (std::string(c.name) != "missing_private_key") {
      auto k = GenerateE2EKeypair();
      c.stored.e2e_public_key = k->public_key;
      c.stored.e2e_private_key = k->private_key;
    }
    ASSERT_TRUE(SaveEnrollment(s.identity_path, c.stored));
    std::string before = ReadFile(s.identity_path);
    LogCapture log;
    auto e = LoadOrEnroll({}, s, &log, Options());
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(ReadFile(s.identity_path) != before, c.saved);
    EXPECT_TRUE(ParseE2EPrivateKey(e->e2e_private_key));
    // The lost private key cannot be recovered from "p", so a whole new pair replaces both halves.
    if (std::string(c.name) == "missing_private_key") EXPECT_NE(e->e2e_public_key, "p");
    if (std::string(c.name) == "blank_ipv6") {
      EXPECT_EQ(e->mesh_ipv6, "fd74:6176:656c::8");
      EXPECT_THAT(log.Messages(), ::testing::Contains("identity_mesh_ipv6_backfilled"));
    }
    EXPECT_EQ(log.Messages().back(), "identity_loaded");
  }
  // The stored tokens are enough, so the repairs are made without asking the coordinator.
  EXPECT_TRUE(coord_.Requests().empty());
}

TEST(Enrollment, EmptyCoordinatorURLAndControlCharacters) {
  auto e = Enroll({}, EnrollmentSettings{.api_token = "x"}, "pub");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "coordinator url is empty");
  // Removes the escape character, line breaks, DEL and the two-byte control character \xc2\x9b,
  // but keeps the accented letter. The literal is split before "d" because the compiler would
  // otherwise read that letter as part of the hex escape.
  EXPECT_EQ(StripControlCharacters("a\x1b[31mb\r\nc\x7f\xc2\x9b"
                                   "d\xc3\xa9"),
            "a[31mbcd\xc3\xa9");
  // Bidirectional overrides and isolates go; other punctuation in the same block stays.
  EXPECT_EQ(StripControlCharacters("https://\xe2\x80\xae"
                                   "evil\xe2\x80\xac.example/"
                                   "\xe2\x81\xa6x\xe2\x81\xa9\xe2\x80\x94y"),
            "https://evil.example/x\xe2\x80\x94y");
}

// The order is identity token, API token, enrollment token. An identity token also changes the
// settings: it overwrites the API token and clears the enrollment token, so later users of the
// settings find only the node's own token. In the other cases the settings stay as they were.
TEST(Enrollment, NodeTokenChoice) {
  struct Case {
    std::string name, identity_token, api_token, enrollment_token;
    std::string node_token, api_token_after, enrollment_token_after;
  } cases[] = {
      {"identity token replaces both settings", "node", "api", "enroll", "node", "node", ""},
      {"identity token with no settings", "node", "", "", "node", "node", ""},
      {"api-token before token", "", "api", "enroll", "api", "api", "enroll"},
      {"token alone", "", "", "enroll", "enroll", "", "enroll"},
      {"nothing anywhere", "", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Enrollment identity;
    identity.token = c.identity_token;
    core::Config cfg;
    cfg.APIToken = c.api_token;
    cfg.EnrollmentToken = c.enrollment_token;
    EXPECT_EQ(ChooseNodeToken(identity, cfg), c.node_token);
    EXPECT_EQ(cfg.APIToken, c.api_token_after);
    EXPECT_EQ(cfg.EnrollmentToken, c.enrollment_token_after);
  }
}

}  // namespace
}  // namespace tavelo::control
