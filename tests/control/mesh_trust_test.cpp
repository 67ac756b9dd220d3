/*
 * Runs MeshTrust against a throwaway host under a temporary folder and checks the result with the
 * real tools: openssl for the system bundle, certutil for the NSS databases and plain reads for
 * Firefox's user.js. The fixture fills loc_ with paths inside that folder, and tests add users to
 * its passwd file before calling a single install method or ensureMeshCATrust for all layers. The
 * install methods for users return only a bool, so the reasons for a skip are read from log_.
 * Homes are handed to made-up user ids with chown, so the tests that add users need root.
 */
#include "control/mesh_trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "base/crypto/crypto.h"
#include "base/crypto/x509_cert.h"
#include "testutil/log_capture.h"
#include "testutil/test_pki.h"
#include "testutil/testutil.h"

namespace tavelo::control {
namespace {

namespace fs = std::filesystem;
using tavelo::testing::LogCapture;
using tavelo::testing::ReadFile;
using tavelo::testing::TestPki;
using tavelo::testing::WriteFile;

// Names are trimmed and blank entries dropped, but the second alice stays: removing repeats is not
// the parser's work.
TEST(TrustUsersTest, AllowlistKeepsOrderAndRepeats) {
  EXPECT_EQ(parseTrustUserAllowlist(" alice, ,bob ,alice "),
            (std::vector<std::string>{"alice", "bob", "alice"}));
  EXPECT_TRUE(parseTrustUserAllowlist(" , ").empty());
}

// In these cases the name after the last slash decides, once outer blanks are gone: a bare "bash"
// counts, while "/bin/" has no name left and does not.
TEST(TrustUsersTest, LoginShells) {
  struct Case {
    std::string shell;
    bool login;
  };
  const Case cases[] = {{"/bin/bash", true},
                        {" /usr/bin/zsh ", true},
                        {"bash", true},
                        {"", false},
                        {"  ", false},
                        {"/bin/", false},
                        {"/usr/sbin/nologin", false},
                        {"/bin/false", false},
                        {"/sbin/halt", false},
                        {"/bin/sync", false},
                        {"/sbin/shutdown", false}};
  for (const Case& c : cases) EXPECT_EQ(isLoginShell(c.shell), c.login) << c.shell;
}

// Most rejected lines share alice's good home, so that one flaw alone rules them out: sys999 has a
// fitting home and shell and fails only on its uid, which puts the lower limit at 1000. The lines
// six and eight have one field too few and one too many.
TEST(TrustUsersTest, PasswdLinesThatQualify) {
  tavelo::testing::TempDir dir;
  fs::create_directories(dir / "alice");
  const std::string home = (dir / "alice").string();
  const std::string content =
      "root:x:0:0:root:/root:/bin/bash\n"
      "sys999:x:999:999::" +
      home +
      ":/bin/bash\n"
      "nolog:x:1001:1001::" +
      home +
      ":/usr/sbin/nologin\n"
      "falsy:x:1002:1002::" +
      home +
      ":/bin/false\n"
      "slash:x:1003:1003::/:/bin/bash\n"
      "gone:x:1004:1004::" +
      (dir / "missing").string() +
      ":/bin/bash\n"
      "six:x:1005:1005::" +
      home +
      "\n"
      "eight:x:1006:1006::" +
      home +
      ":/bin/bash:extra\n"
      "alice:x:1000:1000:Alice: " +
      home +
      " :/bin/bash\n"
      "big:x:99999999999:7::" +
      home + ":/bin/sh\n";
  const auto users = filterPasswdUsers(content);
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].username, "alice");
  // The passwd line has blanks around the home path; they must be gone here.
  EXPECT_EQ(users[0].home, home);
  EXPECT_EQ(users[0].ids, std::make_pair(uid_t{1000}, gid_t{1000}));
  // 99999999999 is above 4294967295, the largest 32-bit value. The user is still listed, only
  // without ids.
  EXPECT_EQ(users[1].username, "big");
  EXPECT_FALSE(users[1].ids.has_value());  // too wide to switch to: its layers are skipped
}

// A temporary host: passwd file, homes owned by made-up users, an update-ca-certificates root
// and a PKI. Unique per process (mkdtemp).
class MeshTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::permissions(dir_.path(), fs::perms(0755));  // users must reach their homes
    std::mt19937 rng(std::random_device{}());
    // Bases run from 60000 to 74997 in steps of 3, so each one owns three ids, for offsets 0 to 2.
    // Two runs with different bases can then never share an id.
    base_id_ = 60000 + static_cast<int>(rng() % 5000) * 3;
    fs::create_directories(dir_ / "pki");
    ca_ = pki_.MakeCA("mesh-ca");
    leaf_ = pki_.MakeLeaf("node", ca_,
                          {.not_after = std::chrono::system_clock::now() + std::chrono::hours(24)});
    for (const char* d : {"etc", "certs", "hooks"}) fs::create_directories(dir_ / "ucc" / d);
    // An empty list selects none of the distribution's certificates, so the generated bundle gets
    // its content from the local folder.
    WriteFile(dir_ / "ucc" / "certs.conf", "");
    // This folder is deliberately not created here: the install has to make it, and a test checks
    // the mode it gets.
    loc_.os_bundle_dir = dir_ / "ucc" / "local";
    loc_.passwd_file = dir_ / "passwd";
    loc_.temp_dir = dir_ / "tmp";
    fs::create_directories(loc_.temp_dir);
    // Order matters: a later test replaces the value at index 7, the etc folder, and the last
    // value, the hooks folder. Options added or moved here must keep those positions.
    loc_.update_ca_args = {"--certsconf",     (dir_ / "ucc" / "certs.conf").string(),
                           "--certsdir",      (dir_ / "ucc" / "certs").string(),
                           "--localcertsdir", loc_.os_bundle_dir.string(),
                           "--etccertsdir",   (dir_ / "ucc" / "etc").string(),
                           "--hooksdir",      (dir_ / "ucc" / "hooks").string()};
    // AddUser reads this file before it writes it back with one more line, so it has to exist from
    // the start.
    WriteFile(loc_.passwd_file, "");
  }

  // A user whose home is owned by it; `uid_offset` keeps users of one test apart.
  trustUser AddUser(const std::string& name, int uid_offset) {
    // Offsets must stay within 0 to 2, the ids reserved for this base.
    const uid_t id = static_cast<uid_t>(base_id_ + uid_offset);
    const fs::path home = dir_ / "home" / name;
    fs::create_directories(home);
    EXPECT_EQ(::chown(home.c_str(), id, id), 0);
    std::string passwd = ReadFile(loc_.passwd_file);
    passwd += name + ":x:" + std::to_string(id) + ":" + std::to_string(id) + "::" + home.string() +
              ":/bin/bash\n";
    WriteFile(loc_.passwd_file, passwd);
    return {name, home.string(), std::make_pair(id, static_cast<gid_t>(id))};
  }

  // Makes `rel` under the user's home as that user would (owned by it).
  fs::path UserDir(const trustUser& u, const fs::path& rel) {
    // Goes down one component at a time so that every folder on the way is handed to the user.
    // Creating the path in one call would leave the middle folders with root: for
    // .mozilla/firefox/p1.default, three folders need the chown. The user must have ids.
    fs::path p = u.home;
    for (const auto& part : rel) {
      p /= part;
      fs::create_directories(p);
      EXPECT_EQ(::chown(p.c_str(), u.ids->first, u.ids->second), 0);
    }
    return p;
  }

  void MakeNssDb(const trustUser& u) {
    const fs::path db = UserDir(u, ".pki/nssdb");
    auto r =
        tavelo::testing::Run({"certutil", "-N", "--empty-password", "-d", "sql:" + db.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // certutil ran as the test's own user, so the files it made are handed over one by one;
    // otherwise the user could not change the database.
    for (const auto& e : fs::directory_iterator(db)) {
      ASSERT_EQ(::chown(e.path().c_str(), u.ids->first, u.ids->second), 0);
    }
  }

  // certutil's listing of the database: "nickname  trust" lines.
  std::string NssListing(const fs::path& home) {
    auto r =
        tavelo::testing::Run({"certutil", "-L", "-d", "sql:" + (home / ".pki" / "nssdb").string()});
    return r.out;
  }

  std::string CaPem() { return ReadFile(ca_.cert); }

  core::Config TrustConfig(const fs::path& ca_file, const std::string& users) {
    core::Config cfg;
    cfg.TrustMeshCA = true;
    // The blanks around the path check that it is trimmed before the file is opened.
    cfg.MeshCACert = " " + ca_file.string() + " ";
    cfg.TrustMeshCAUsers = users;
    return cfg;
  }

  // Must stay ahead of pki_, whose initializer uses the path. Being declared first, it is also
  // destroyed last.
  tavelo::testing::TempDir dir_;
  TestPki pki_{dir_ / "pki"};
  tavelo::testing::CertFiles ca_, leaf_;
  TrustStoreLocations loc_;
  int base_id_ = 0;
  LogCapture log_;
};

TEST_F(MeshTrustTest, SystemBundleIsInstalledAndVerifiesMeshCertificates) {
  MeshTrust trust(loc_);
  auto [installed, reason] = trust.installMeshCAOSBundle(CaPem(), &log_);
  EXPECT_TRUE(installed) << reason;
  EXPECT_EQ(reason, "");
  const fs::path file = loc_.os_bundle_dir / "tavelo-mesh-ca.crt";
  EXPECT_EQ(ReadFile(file), CaPem());
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0644));
  EXPECT_EQ(fs::status(loc_.os_bundle_dir).permissions(), fs::perms(0755));
  // Verifies against the generated bundle and not the installed .crt file, so it passes only if
  // update-ca-certificates really took the CA in.
  auto verify = tavelo::testing::Run({"openssl", "verify", "-CAfile",
                                      (dir_ / "ucc" / "etc" / "ca-certificates.crt").string(),
                                      leaf_.cert.string()});
  EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
}

TEST_F(MeshTrustTest, SystemBundleToolMissingOrFailingIsRetried) {
  // No update-ca-certificates on the search path: the file is written, the layer skipped.
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  TrustStoreLocations no_tool = loc_;
  // The search path holds one empty folder, so the tool cannot be found even if the machine has
  // it.
  no_tool.search_path = bin.string();
  MeshTrust missing(no_tool);
  EXPECT_EQ(missing.installMeshCAOSBundle(CaPem(), nullptr),
            std::make_pair(false, std::string("update-ca-certificates not found")));
  EXPECT_EQ(ReadFile(loc_.os_bundle_dir / "tavelo-mesh-ca.crt"), CaPem());
  // The file already matches, but it was never applied: still not installed.
  EXPECT_FALSE(missing.installMeshCAOSBundle(CaPem(), nullptr).first);

  // A run that fails (its output folder is missing) is not counted either, however often.
  TrustStoreLocations broken = loc_;
  // The last argument is the hooks folder and index 7 the etc folder, as laid out in SetUp. Both
  // now name folders that do not exist.
  broken.update_ca_args.back() = (dir_ / "no-such-hooks").string();
  broken.update_ca_args[7] = (dir_ / "no-such-etc").string();
  MeshTrust failing(broken);
  // In the second round the file on disk already matches, so an install that judged by its content
  // alone would wrongly report success.
  for (int i = 0; i < 2; ++i) {
    auto [ok, reason] = failing.installMeshCAOSBundle(CaPem(), nullptr);
    EXPECT_FALSE(ok);
    EXPECT_EQ(reason.rfind("update-ca-certificates: ", 0), 0u) << reason;
  }
  // With the tool working, the retry installs.
  MeshTrust working(loc_);
  // The matching file from the runs above is still in place, yet this fresh object must end with
  // success and an empty reason.
  EXPECT_EQ(working.installMeshCAOSBundle(CaPem(), nullptr), std::make_pair(true, std::string()));
}

TEST_F(MeshTrustTest, NssDatabaseGetsTheCAWithServerTrust) {
  const trustUser alice = AddUser("alice", 0);
  MakeNssDb(alice);
  MeshTrust trust(loc_);
  EXPECT_TRUE(trust.installMeshCAChromeUser(CaPem(), alice, &log_));
  const std::string listing = NssListing(alice.home);
  EXPECT_NE(listing.find("Tavelo Mesh CA"), std::string::npos) << listing;
  // certutil shows trust as three comma-separated fields. C in the first one trusts the CA to
  // issue server certificates, and the other two stay empty.
  EXPECT_NE(listing.find("C,,"), std::string::npos) << listing;
  // Everything in the database still belongs to the user.
  for (const auto& e : fs::directory_iterator(fs::path(alice.home) / ".pki" / "nssdb")) {
    struct stat st;
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, alice.ids->first) << e.path();
  }
  // The same certificate again: nothing to do. Another CA: replaced under the nickname.
  EXPECT_TRUE(trust.installMeshCAChromeUser(CaPem(), alice, &log_));
  const auto other = pki_.MakeCA("other-ca");
  EXPECT_TRUE(trust.installMeshCAChromeUser(ReadFile(other.cert), alice, &log_));
  auto pem = tavelo::testing::Run(
      {"certutil", "-L", "-d", "sql:" + alice.home + "/.pki/nssdb", "-n", "Tavelo Mesh CA", "-a"});
  // Compares the decoded DER bytes, so differences in how the PEM text is laid out do not count.
  EXPECT_EQ(base::ParsePemCertificatesLenient(pem.out).at(0).der(),
            base::ParsePemCertificatesLenient(ReadFile(other.cert)).at(0).der());
  // Two CAs: one nickname each; back to one: the second nickname goes.
  EXPECT_TRUE(trust.installMeshCAChromeUser(CaPem() + ReadFile(other.cert), alice, nullptr));
  // The first CA keeps the plain nickname and further ones get a number, here 2. The next install
  // has a single CA and must remove the numbered entry, not just leave it unused.
  EXPECT_NE(NssListing(alice.home).find("Tavelo Mesh CA 2"), std::string::npos);
  EXPECT_TRUE(trust.installMeshCAChromeUser(CaPem(), alice, nullptr));
  EXPECT_EQ(NssListing(alice.home).find("Tavelo Mesh CA 2"), std::string::npos);
  // Covers the calls that were given the log; the last two passed null, which is allowed.
  EXPECT_TRUE(log_.Find("mesh_ca_trust_skipped").is_null());
}

TEST_F(MeshTrustTest, MissingNssDatabaseFolderIsASkip) {
  // AddUser makes only the bare home, so there is no .pki/nssdb below it.
  const trustUser alice = AddUser("alice", 0);
  MeshTrust trust(loc_);
  EXPECT_FALSE(trust.installMeshCAChromeUser(CaPem(), alice, &log_));
  const auto skip = log_.Find("mesh_ca_trust_skipped");
  ASSERT_FALSE(skip.is_null());
  EXPECT_EQ(skip["user"], "alice");
  EXPECT_EQ(skip["layer"], "chrome");
  // Only the prefix is fixed; what follows is the detail of the failure.
  EXPECT_EQ(skip["reason"].get<std::string>().rfind("nssdb init: ", 0), 0u) << skip;
}

TEST_F(MeshTrustTest, LinksPlantedInAHomeAreNotFollowedAsRoot) {
  const trustUser alice = AddUser("alice", 0);
  const trustUser bob = AddUser("bob", 1);
  MakeNssDb(bob);
  // With this mode alice cannot pass through bob's home, so her link leads nowhere when it is
  // followed with her rights. Root would get through, and the listing taken next would then
  // change.
  fs::permissions(bob.home, fs::perms(0700));
  const std::string bob_before = NssListing(bob.home);
  // alice points her ~/.pki at bob's, and a profile's user.js at a file of root's.
  fs::create_directory_symlink(fs::path(bob.home) / ".pki", fs::path(alice.home) / ".pki");
  const fs::path profile = UserDir(alice, ".mozilla/firefox/p1.default");
  const fs::path root_file = dir_ / "root-owned.js";
  WriteFile(root_file, "// root\n");
  fs::create_symlink(root_file, profile / "user.js");

  MeshTrust trust(loc_);
  EXPECT_FALSE(trust.installMeshCAChromeUser(CaPem(), alice, &log_));
  EXPECT_FALSE(trust.installMeshCAFirefoxProfiles(alice, &log_));
  EXPECT_EQ(NssListing(bob.home), bob_before);
  EXPECT_EQ(ReadFile(root_file), "// root\n");
  std::vector<std::string> reasons;
  for (const auto& e : log_.Lines())
    reasons.push_back(e["layer"].get<std::string>() + "|" + e["reason"].get<std::string>());
  // The count covers the whole log, so an extra line would fail too. Firefox gives two lines: one
  // for the profile that failed, then one because no usable profile was left.
  ASSERT_EQ(reasons.size(), 3u);
  EXPECT_EQ(reasons[0].rfind("chrome|nssdb init: ", 0), 0u) << reasons[0];
  EXPECT_EQ(reasons[1].rfind("firefox|p1.default: ", 0), 0u) << reasons[1];
  EXPECT_EQ(reasons[2], "firefox|no profiles found");
}

TEST_F(MeshTrustTest, FirefoxProfilesGetThePreferenceOnce) {
  const trustUser alice = AddUser("alice", 0);
  struct Profile {
    std::string dir;     // under the profile root
    // An empty string is an existing but empty file, which differs from "-", no file at all. Both
    // end up holding just the preference.
    std::string before;  // user.js before; "-" for none
    std::string after;   // "-" for none
  };
  const std::string pref = "user_pref(\"security.enterprise_roots.enabled\", true);\n";
  // The cases cover a last line without a newline, which gets one before the preference is added,
  // a user's own false, which is respected, a folder whose name does not count as a profile, and
  // the snap location.
  const Profile profiles[] = {
      {".mozilla/firefox/abcd.default-release", "user_pref(\"a\", 1);",
       "user_pref(\"a\", 1);\n" + pref},
      {".mozilla/firefox/efgh.default", "-", pref},
      {".mozilla/firefox/empty.default", "", pref},
      {".mozilla/firefox/off.default", "user_pref(\"security.enterprise_roots.enabled\", false);\n",
       "user_pref(\"security.enterprise_roots.enabled\", false);\n"},
      {".mozilla/firefox/abcd.dev-edition", "-", "-"},
      {"snap/firefox/common/.mozilla/firefox/s.default", "x\n", "x\n" + pref},
  };
  for (const Profile& p : profiles) {
    // The dev-edition folder is created as well, so its missing user.js comes from the name being
    // passed over and not from an absent folder.
    const fs::path d = UserDir(alice, p.dir);
    if (p.before != "-") {
      WriteFile(d / "user.js", p.before);
      ASSERT_EQ(::chown((d / "user.js").c_str(), alice.ids->first, alice.ids->second), 0);
    }
  }
  // A link named like a profile is passed over.
  fs::create_directory_symlink(fs::path(alice.home) / ".mozilla/firefox/efgh.default",
                               fs::path(alice.home) / ".mozilla/firefox/x.default");
  MeshTrust trust(loc_);
  // The second pass finds the preference in place and must neither add it again nor report
  // failure.
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_TRUE(trust.installMeshCAFirefoxProfiles(alice, &log_));
    for (const Profile& p : profiles) {
      const fs::path js = fs::path(alice.home) / p.dir / "user.js";
      EXPECT_EQ(fs::exists(js) ? ReadFile(js) : "-", p.after) << p.dir << " pass " << pass;
    }
  }
  struct stat st;
  ASSERT_EQ(::stat((fs::path(alice.home) / ".mozilla/firefox/efgh.default/user.js").c_str(), &st),
            0);
  // efgh.default started without a user.js, so this owner and mode are those the install gave to a
  // new file.
  EXPECT_EQ(st.st_uid, alice.ids->first);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(log_.Find("mesh_ca_trust_skipped").is_null());
}

TEST_F(MeshTrustTest, EnsureRunsOnChangeAndRetriesEveryTenthCall) {
  const trustUser alice = AddUser("alice", 0);
  MakeNssDb(alice);  // no Firefox profile: the pass always has a skip
  // carol is in the passwd file but not on the allowlist, so she must not be counted among the
  // users below.
  AddUser("carol", 2);
  const fs::path ca_file = dir_ / "mesh_ca.pem";
  // A leaf in the file is never installed.
  WriteFile(ca_file, CaPem() + ReadFile(leaf_.cert));
  MeshTrust trust(loc_);
  // Each full pass writes one such line, so their number tells how often the work was really done.
  auto applied = [&] {
    int n = 0;
    for (const auto& e : log_.Lines()) n += e["msg"] == "mesh_ca_trust_applied";
    return n;
  };

  core::Config off = TrustConfig(ca_file, "alice");
  off.TrustMeshCA = false;
  trust.ensureMeshCATrust(off, &log_);
  // With the feature off nothing may be logged, not even a skip.
  EXPECT_TRUE(log_.Lines().empty());

  // nobody-here has no passwd entry and drops out, which leaves alice as the one user counted.
  const core::Config cfg = TrustConfig(ca_file, " alice , nobody-here ");
  trust.ensureMeshCATrust(cfg, &log_);
  ASSERT_EQ(applied(), 1);
  const auto line = log_.Find("mesh_ca_trust_applied");
  EXPECT_EQ(line["os_bundle"], true);
  // The missing Firefox profile does not show in this field; it has a line of its own, checked
  // below.
  EXPECT_EQ(line["skipped"], "");
  EXPECT_EQ(line["users"], 1);
  // The digest is taken over the DER bytes, not the PEM text.
  EXPECT_EQ(log_.Find("mesh_ca_certificate")["sha256"],
            base::Sha256Hex(base::ParsePemCertificatesLenient(CaPem()).at(0).der()));
  EXPECT_FALSE(log_.Find("mesh_ca_not_a_ca").is_null());
  // The configured file also holds the leaf, so equality with the CA alone proves that the leaf
  // was filtered out.
  EXPECT_EQ(ReadFile(loc_.os_bundle_dir / "tavelo-mesh-ca.crt"), CaPem());
  EXPECT_NE(NssListing(alice.home).find("Tavelo Mesh CA"), std::string::npos);
  EXPECT_EQ(log_.Find("mesh_ca_trust_skipped")["reason"], "no profiles found");

  // Unchanged file: calls 2 to 9 do nothing, the tenth retries.
  for (int call = 2; call <= 9; ++call) trust.ensureMeshCATrust(cfg, &log_);
  EXPECT_EQ(applied(), 1);
  // This is the tenth call with cfg. The file is unchanged, so only the retry can add a second
  // line.
  trust.ensureMeshCATrust(cfg, &log_);
  EXPECT_EQ(applied(), 2);
  // A new CA file: at once, whatever the count.
  WriteFile(ca_file, ReadFile(pki_.MakeCA("rotated").cert));
  // Comes right after a retry, when the next one is not yet due, so only the changed content can
  // explain a third pass.
  trust.ensureMeshCATrust(cfg, &log_);
  EXPECT_EQ(applied(), 3);
}

}  // namespace
}  // namespace tavelo::control
