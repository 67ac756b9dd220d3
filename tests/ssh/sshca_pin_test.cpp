/*
 * Follows the pinned SSH CA key through its life on disk: first bootstrap, later rotations,
 * reading back, the health report and failed writes. The pin is a text file with a key line and an
 * optional "# rotation_id: N" line. The fixture gives each test its own folder, CA key and log,
 * and pin() builds a new SSHCAPin for every call, so the file alone carries state from one step to
 * the next. The log keeps growing within a test, so checks either search it by message or look at
 * its last entry. Fetching tests talk to a local coordinator double.
 */
#include "ssh/sshca_pin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/text.h"
#include "control/coordinator_client.h"
#include "control/immutable_dir.h"
#include "ssh/ssh_keygen.h"
#include "testutil/coordinator_double.h"
#include "testutil/log_capture.h"
#include "testutil/testutil.h"

namespace tavelo::ssh {
namespace {

using testing::ReadFile;

class PinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Trimmed, so each test decides which spaces and line feeds surround the key.
    key_line_ = std::string(
        base::TrimSpace(ReadFile(testing::MakeKey(dir_.path(), "ca").string() + ".pub")));
  }
  // SetUp does not create the "etc" folder. Tests that write the file themselves create it first;
  // the others rely on the pin writer to do so.
  std::filesystem::path pin_path() const { return dir_ / "etc" / "agent_sshca_pubkey"; }
  SSHCAPin pin() { return SSHCAPin(pin_path(), &log_); }

  testing::TempDir dir_;
  testing::LogCapture log_;
  std::string key_line_;
};

TEST_F(PinTest, BootstrapFromIdentityWritesKeyAndRotation) {
  // The key is handed in directly and the fetch function is empty, so no request is made. The
  // spaces and line feed around the key must not reach the file.
  pin().fetchAndPersistRemoteSSHCAPubkey({}, "https://coord.invalid", {}, "  " + key_line_ + "\n",
                                         5);
  EXPECT_EQ(ReadFile(pin_path()), key_line_ + "\n# rotation_id: 5\n");
  struct stat st {};
  ASSERT_EQ(::stat(pin_path().c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission bits, including setuid, setgid and
  // sticky.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(log_.Find("sshca_bootstrap_persisted")["source"], "rotation");
  EXPECT_EQ(readSSHCARotationID(pin_path()), 5);
  auto loaded = pin().loadOrCreateRemoteSSHCAPubkey();
  // Two layers: the outer result says that loading worked, the inner one that a key was found.
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->fingerprint, Fingerprint((*loaded)->key.blob));
  // Nothing else is left in the folder (the temporary file is gone).
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(pin_path().parent_path()), {}), 1);
}

// A file with comments alone loads without error but holds no key, so bootstrap may fill it. Once
// a key is there, bootstrap leaves it even when offered a higher id: 2 stays although 9 is given.
// Replacing a pin is left to applySSHCARotation.
TEST_F(PinTest, BootstrapKeepsAPinButFillsAFileWithoutKey) {
  std::filesystem::create_directories(pin_path().parent_path());
  testing::WriteFile(pin_path(), "# nothing pinned yet\n");
  auto loaded = pin().loadOrCreateRemoteSSHCAPubkey();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
  pin().fetchAndPersistRemoteSSHCAPubkey({}, "https://coord.invalid", {}, key_line_, 2);
  EXPECT_EQ(readSSHCARotationID(pin_path()), 2);
  pin().fetchAndPersistRemoteSSHCAPubkey({}, "https://coord.invalid", {}, key_line_, 9);
  EXPECT_EQ(readSSHCARotationID(pin_path()), 2);
  EXPECT_EQ(log_.Find("sshca_bootstrap_skipped")["reason"], "sshca pubkey already on disk");
}

TEST_F(PinTest, BootstrapFetchesOverHttpsWithRetry) {
  testing::CoordinatorDouble coord({.tls = true});
  // The first answer fails and the second succeeds. Its two trailing line feeds must be trimmed,
  // or a blank line would stand before the rotation line.
  coord.Script("GET", "/v1/system/sshca-pubkey",
               {{.status = 503, .body = "busy"}, {.status = 200, .body = key_line_ + "\n\n"}});
  auto client =
      control::Client::Create(coord.url(), "tok", {.mesh_ca_cert_path = coord.ca_file().string()});
  ASSERT_TRUE(client);
  SSHCAPin::FetchFn fetch = [&](std::stop_token s) { return (*client)->FetchRemoteSSHCAPubkey(s); };
  auto started = std::chrono::steady_clock::now();
  pin().fetchAndPersistRemoteSSHCAPubkey({}, coord.url(), fetch, "", 0);
  // One failed attempt means one pause, so the whole call takes at least a single backoff. A retry
  // without waiting would fail here.
  EXPECT_GE(std::chrono::steady_clock::now() - started, sshcaBootstrapRetryBackoff);
  EXPECT_EQ(ReadFile(pin_path()), key_line_ + "\n# rotation_id: 0\n");
  auto msgs = log_.Messages();
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "sshca_bootstrap_attempt_failed"), 1);
}

TEST_F(PinTest, BootstrapGivesUpAfterThreeAttempts) {
  testing::CoordinatorDouble coord({.tls = true});
  coord.Script("GET", "/v1/system/sshca-pubkey", {{.status = 500, .body = "down"}});
  auto client =
      control::Client::Create(coord.url(), "tok", {.mesh_ca_cert_path = coord.ca_file().string()});
  ASSERT_TRUE(client);
  SSHCAPin::FetchFn fetch = [&](std::stop_token s) { return (*client)->FetchRemoteSSHCAPubkey(s); };
  pin().fetchAndPersistRemoteSSHCAPubkey({}, coord.url(), fetch, "", 0);
  EXPECT_FALSE(std::filesystem::exists(pin_path()));
  // Three requests in total, counting the first, not three retries after it.
  EXPECT_EQ(coord.Requests("GET", "/v1/system/sshca-pubkey").size(), 3u);
  EXPECT_EQ(log_.Find("sshca_bootstrap_fetch_failed")["max_attempts"], 3);
}

// The double has a valid key ready, yet the request list must stay empty: the URL scheme is
// checked before anything is fetched. The rotation path applies the same rule to a key it already
// holds.
TEST_F(PinTest, PlainHttpCoordinatorIsNeverTrustedWithTheCA) {
  testing::CoordinatorDouble coord;
  coord.Script("GET", "/v1/system/sshca-pubkey", {{.status = 200, .body = key_line_}});
  auto client = control::Client::Create(coord.url(), "tok");
  ASSERT_TRUE(client);
  SSHCAPin::FetchFn fetch = [&](std::stop_token s) { return (*client)->FetchRemoteSSHCAPubkey(s); };
  pin().fetchAndPersistRemoteSSHCAPubkey({}, coord.url(), fetch, "", 0);
  EXPECT_FALSE(pin().applySSHCARotation(coord.url(), key_line_, 4));
  EXPECT_FALSE(std::filesystem::exists(pin_path()));
  EXPECT_TRUE(coord.Requests("GET", "/v1/system/sshca-pubkey").empty());
  EXPECT_EQ(log_.Find("sshca_bootstrap_skipped")["reason"], "coordinator URL is not https");
}

// With no file any key is written, even with id 0. After that the new id must be strictly greater
// than the stored one: 3 replaces 0, then 3 and 2 are both refused. A blank key is refused even
// with id 9, and the stored 3 survives.
TEST_F(PinTest, RotationOnlyMovesForward) {
  const std::string url = "https://coord.invalid";
  EXPECT_TRUE(pin().applySSHCARotation(url, key_line_, 0));  // no file: written
  EXPECT_EQ(log_.Find("sshca_rotated_persisted")["to_rotation_id"], 0);
  EXPECT_TRUE(pin().applySSHCARotation(url, key_line_, 3));
  auto events = log_.Lines();
  // The write for id 0 logged the same message, so the newest entry is taken instead of searching
  // by name.
  auto rotated = events.back();
  ASSERT_EQ(rotated["msg"], "sshca_rotated_persisted");
  EXPECT_EQ(rotated["from_rotation_id"], 0);
  EXPECT_EQ(rotated["to_rotation_id"], 3);
  EXPECT_FALSE(pin().applySSHCARotation(url, key_line_, 3));
  EXPECT_FALSE(pin().applySSHCARotation(url, key_line_, 2));
  EXPECT_FALSE(pin().applySSHCARotation(url, "   ", 9));
  EXPECT_EQ(readSSHCARotationID(pin_path()), 3);
  // A hand-written pin without the rotation line counts as id 0.
  testing::WriteFile(pin_path(), key_line_ + "\n");
  // The stored id reads as 0 here, so 0 is not an advance but 1 is. This differs from the first
  // call of the test, where no file existed.
  EXPECT_FALSE(pin().applySSHCARotation(url, key_line_, 0));
  EXPECT_TRUE(pin().applySSHCARotation(url, key_line_, -4 + 5));
}

TEST_F(PinTest, RotationIdReading) {
  std::filesystem::create_directories(pin_path().parent_path());
  // Spaces around the line and the number are ignored. A negative number, a plus sign, other text
  // or no value gives 0, the same as having no line or no file, so callers cannot tell these
  // apart. With several rotation lines the first one counts: 4 and then 5 reads as 4.
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"k\n# rotation_id: 7\n", 7},
      {"k\n  # rotation_id:   12  \n", 12},
      {"k\n# rotation_id: -3\n", 0},
      {"k\n# rotation_id: x\n", 0},
      {"k\n# rotation_id: +3\n", 0},
      {"k\n# rotation_id:\n", 0},
      {"k\n", 0},
      {"# rotation_id: 4\n# rotation_id: 5\n", 4},
  };
  for (const auto& [content, want] : cases) {
    testing::WriteFile(pin_path(), content);
    EXPECT_EQ(readSSHCARotationID(pin_path()), want) << content;
  }
  EXPECT_EQ(readSSHCARotationID(dir_ / "missing"), 0);
}

// The rotation in the report comes from the pin file at the time of the call, never from the
// stored report. A stored 3 becomes 9 when the file says 9, and disappears when there is no file.
// Rotation 0 is left out, so with no stored report either the result is empty.
TEST_F(PinTest, TrustHealthCarriesThePinsRotationReadAfresh) {
  struct Case {
    const char* name;
    std::optional<control::TrustHealthReport> stored;
    const char* pin;   // nullptr: no pin file
    const char* want;  // "" for nothing
  };
  const control::TrustHealthReport stored{.cert_issuer_id = "ca1", .sshca_pin_rotation_id = 3};
  const Case cases[] = {
      {"no report, no pin", std::nullopt, nullptr, ""},
      {"no report, pin without rotation", std::nullopt, "k\n", ""},
      {"no report, pinned rotation", std::nullopt, "k\n# rotation_id: 5\n",
       R"({"sshca_pin_rotation_id":5})"},
      {"the pin replaces the stored rotation", stored, "k\n# rotation_id: 9\n",
       R"({"cert_issuer_id":"ca1","sshca_pin_rotation_id":9})"},
      {"a report without a pin", stored, nullptr, R"({"cert_issuer_id":"ca1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one folder, so the pin of the previous row has to go first. Removing a file
    // that does not exist is no error.
    std::filesystem::remove(pin_path());
    if (c.pin) {
      std::filesystem::create_directories(pin_path().parent_path());
      testing::WriteFile(pin_path(), c.pin);
    }
    control::TrustHealthHolder holder;
    holder.SetCurrentTrustHealthReport(c.stored);
    auto got = trustHealthWithSSHCAPin(holder, pin_path());
    // The JSON is compared as text, so the order of its fields matters too.
    EXPECT_EQ(got ? got->text : "", c.want);
  }
}

// The content is checked before the disk is touched, so both refusals leave no file. Content
// without a key line and content with an unreadable key are logged under different messages.
TEST_F(PinTest, WriterRefusesContentWithoutAParseableKey) {
  EXPECT_FALSE(pin().writeSSHCAContent("# only a comment\n  \n", "rotation"));
  EXPECT_EQ(log_.Messages().back(), "sshca_write_empty");
  EXPECT_FALSE(pin().writeSSHCAContent("not-a-key AAAA", "rotation"));
  EXPECT_EQ(log_.Messages().back(), "sshca_bootstrap_parse_error");
  EXPECT_FALSE(std::filesystem::exists(pin_path()));
  // A full file is written unchanged; a missing final line feed is added.
  std::string full = key_line_ + "\n# rotation_id: 8\n# note\n";
  EXPECT_TRUE(pin().writeSSHCAContent(full, "rotation"));
  EXPECT_EQ(ReadFile(pin_path()), full);
  // The writer does not compare rotation ids: this content has none and still replaces a file with
  // id 8. Moving only forward is the job of applySSHCARotation.
  EXPECT_TRUE(pin().writeSSHCAContent(key_line_, "rotation"));
  EXPECT_EQ(ReadFile(pin_path()), key_line_ + "\n");
  // Without a logger nothing is written.
  EXPECT_FALSE(SSHCAPin(dir_ / "other", nullptr).writeSSHCAContent(full, "rotation"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "other"));
}

TEST_F(PinTest, WriteFailureKeepsTheOldPin) {
  const std::string url = "https://coord.invalid";
  ASSERT_TRUE(pin().applySSHCARotation(url, key_line_, 1));
  {
    // The temporary file cannot be created while the folder is frozen, so the write fails before
    // it reaches the pin. The inner block ends the freeze before the old id is read back.
    testing::ImmutableDir frozen(pin_path().parent_path());
    EXPECT_FALSE(pin().applySSHCARotation(url, key_line_, 2));
    auto msgs = log_.Messages();
    // One failure logs two messages: the writer reports the temporary file, then the rotation
    // reports its own failure last.
    EXPECT_EQ(msgs.back(), "sshca_rotation_write_failed");
    EXPECT_NE(std::find(msgs.begin(), msgs.end(), "sshca_bootstrap_tmp_error"), msgs.end());
  }
  EXPECT_EQ(readSSHCARotationID(pin_path()), 1);
}

TEST_F(PinTest, LoadErrors) {
  std::filesystem::create_directories(pin_path());  // a folder where the file should be
  auto r = pin().loadOrCreateRemoteSSHCAPubkey();
  ASSERT_FALSE(r);
  // rfind with position 0 tests for a prefix. The rest of the message depends on the underlying
  // error and is not fixed here.
  EXPECT_EQ(
      r.error().message().rfind("read sshca pubkey file \"" + pin_path().string() + "\": ", 0), 0u);
  // Works because the folder is empty, and makes room for a real file at the same path.
  std::filesystem::remove(pin_path());
  // The comment is skipped and the next line is taken as the key. "AAAA" is valid base64 but
  // decodes to three bytes, too few even for the four-byte length that starts a key blob.
  testing::WriteFile(pin_path(), "# c\nssh-ed25519 AAAA\n");
  r = pin().loadOrCreateRemoteSSHCAPubkey();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("parse sshca pubkey: ", 0), 0u);
}

}  // namespace
}  // namespace tavelo::ssh
