#include "ssh/account_gate.h"

#include <gtest/gtest.h>

#include "ssh/ssh_sandbox.h"
#include "testutil/testutil.h"

namespace tavelo::ssh {
namespace {

// Day 20000 at noon.
const auto kToday =
    std::chrono::system_clock::time_point(std::chrono::seconds(20000LL * 86400 + 43200));

struct ShadowCase {
  std::string entry;  // alice's shadow line after "alice:"
  std::string want;   // empty: allowed
};

TEST(Shadow, AgeAndExpiryRules) {
  const std::vector<ShadowCase> cases = {
      {"$6$x:19000:0:99999:7::19999:", "remote ssh account is expired"},
      {"$6$x:19000:0:99999:7::20000:", ""},
      {"$6$x:19000:0:99999:7::0:", "remote ssh account is expired"},
      {"$6$x:19000:0:99999:7:::", ""},
      {"$6$x:19000:0:0:7::99999:", "remote ssh password is expired"},
      {"$6$x::0:99999:7:::", ""},
      {"$6$x:19000:0::7:::", ""},
      {"$6$x:19000:0:1000:7:::", ""},
      {"$6$x:19000:0:999:7:::", "remote ssh password is expired"},
      {"$6$x:19000:0:990:7:10::", "remote ssh password change is required"},
      {"$6$x:19000:0:990:7:9::", "remote ssh password is expired"},
      // Sums past the 64-bit range mean "far in the future", never a wrap into the past.
      {"$6$x:9223372036854775807:0:9223372036854775807:7:::", ""},
      {"$6$x:19000:0:990:7:9223372036854775807::", "remote ssh password change is required"},
  };
  for (const auto& c : cases) {
    auto r = remoteSSHAccountAllowedFromShadow("alice", "alice:" + c.entry + "\n", kToday);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.entry << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.entry;
      EXPECT_EQ(r.error().message(), c.want) << c.entry;
    }
  }
}

TEST(Shadow, LookupAndLockedWarning) {
  EXPECT_EQ(remoteSSHAccountAllowedFromShadow(" ", "x:y\n", kToday).error().message(),
            "remote ssh username is empty");
  EXPECT_EQ(remoteSSHAccountAllowedFromShadow("alice", "#alice:$6$x:19000::::::\n", kToday)
                .error()
                .message(),
            "remote ssh account status was not found");
  for (auto [field, prefix] : std::vector<std::pair<std::string, std::string>>{
           {"!$6$secret", "!"}, {"*", "*"}, {"", ""}}) {
    ::testing::internal::CaptureStdout();
    auto r =
        remoteSSHAccountAllowedFromShadow("alice", "alice:" + field + ":19000::::::\n", kToday);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(r);
    EXPECT_EQ(out, "remote_ssh_shadow_locked_account username=\"alice\" secret_prefix=\"" + prefix +
                       "\"\n");
  }
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(remoteSSHAccountAllowedFromShadow("alice", "alice:$6$x:19000::::::\n", kToday));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(AllowList, ParsesNamesAndStar) {
  auto a = remoteSSHAllowedUsers({" * ", "root", "-x", "1abc", "a b", std::string(65, 'a'),
                                  std::string(64, 'a'), "", "ok_-1"});
  EXPECT_TRUE(a.allow_regular);
  EXPECT_EQ(a.users, (std::set<std::string>{"root", std::string(64, 'a'), "ok_-1"}));
}

TEST(AccountGate, AccountsOfTheSandbox) {
  const auto now = std::chrono::system_clock::now();
  AllowList star = remoteSSHAllowedUsers({"*"});
  AllowList root_by_name = remoteSSHAllowedUsers({"root"});
  struct Case {
    std::string name;
    AllowList allow;
    std::string want;
  };
  AllowList narrowed = remoteSSHAllowedUsers({"alice", "bob"});
  narrowed.narrowed = true;
  narrowed.local_users = {"alice"};
  const std::vector<Case> cases = {
      {"alice", star, ""},
      {"root", star, "remote ssh user is not allowed"},
      {"root", root_by_name, ""},
      {"nobody", star, "remote ssh user shell is not interactive"},
      {"carol", star, "remote ssh user shell is not interactive"},
      {"dave", star, "remote ssh account is expired"},
      {"nosuchuser", star, "remote ssh user lookup failed"},
      {"-bad", star, "invalid remote ssh username"},
      {"alice", narrowed, ""},
      {"bob", narrowed, "remote ssh user is not allowed"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    auto r = authorizeUser(c.name, c.allow, now);
    ::testing::internal::GetCapturedStdout();
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->username, c.name);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.want) << c.name;
    }
  }
  auto alice = lookupRemoteSSHUser("alice");
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->uid, 41001u);
  EXPECT_EQ(alice->home, testing::SandboxDir() + "/home-alice");
  EXPECT_EQ(alice->shell, "/bin/sh");
  EXPECT_NE(std::find(alice->groups.begin(), alice->groups.end(), 41001u), alice->groups.end());
}

TEST(AccountGate, ShellFromPasswd) {
  testing::TempDir dir;
  testing::WriteFile(dir / "passwd", "a:x:1:1::/h:\nb:x:2:2::/h: /bin/zsh \nshort:x\n");
  EXPECT_EQ(userShell("a", (dir / "passwd").c_str()), "");
  EXPECT_EQ(userShell("b", (dir / "passwd").c_str()), "/bin/zsh");
  EXPECT_EQ(userShell("short", (dir / "passwd").c_str()), "/bin/sh");
  EXPECT_EQ(userShell("a", (dir / "missing").c_str()), "/bin/sh");
}

}  // namespace
}  // namespace tavelo::ssh
