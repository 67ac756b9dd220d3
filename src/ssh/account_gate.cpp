/*
 * Decides whether a name may log in to this host. authorizeUser runs the checks in a fixed order:
 * spelling of the name, passwd record and shell, shadow dates, then the allow list. The first
 * failure ends the run and its error goes to the caller; a success returns the user record from
 * the passwd step, whose uid also feeds the allow-list check. No result is kept here, so a
 * repeated call looks at the account data anew.
 */
#include "ssh/account_gate.h"

#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>

#include "base/file.h"
#include "base/json/gofmt.h"
#include "base/text.h"

namespace tavelo::ssh {
namespace {

// The whole text must be a number that fits T: "90" gives 90, while "90d" and an overflowing value
// give nothing.
template <typename T>
std::optional<T> ParseDecimal(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  if (s[0] == '+') return std::nullopt;
  return v;
}

void WriteLockedWarning(std::string_view name, std::string_view prefix) {
  std::string line = fmt::format("remote_ssh_shadow_locked_account username={} secret_prefix={}\n",
                                 base::GoQuote(name), base::GoQuote(prefix));
  // write may take only part of the line, so the loop goes on from `off`. A signal restarts the
  // call; another error drops the rest of the warning.
  for (size_t off = 0; off < line.size();) {
    ssize_t n = ::write(1, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

bool validRemoteSSHUsername(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  // The name later becomes an argument of login, runuser or su, where a leading "-" would read as
  // an option.
  if (name[0] == '-' || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool remoteSSHIsRegularUser(uint32_t uid) { return uid >= 1000 && uid != 65534; }

AllowList remoteSSHAllowedUsers(const std::vector<std::string>& entries) {
  AllowList out;
  for (const auto& e : entries) {
    auto t = base::TrimSpace(e);
    if (t.empty()) continue;
    if (t == "*") {
      out.allow_regular = true;
    } else if (validRemoteSSHUsername(t)) {
      out.users.emplace(t);
    }
  }
  return out;
}

std::string userShell(std::string_view name, const char* passwd_path) {
  auto text = base::ReadFileErrno(passwd_path);
  if (!text) return "/bin/sh";
  for (auto line : base::Split(*text, '\n')) {
    auto fields = base::Split(line, ':');
    // An empty shell field is returned as "", not as the default, and lookupRemoteSSHUser then
    // refuses the account.
    if (fields.size() >= 7 && fields[0] == name) return std::string(base::TrimSpace(fields[6]));
  }
  return "/bin/sh";
}

Result<remoteSSHUser> lookupRemoteSSHUser(std::string_view name) {
  std::string n(name);
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwnam_r(n.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) {
    return fail("remote ssh user lookup failed");
  }
  remoteSSHUser u;
  u.username = n;
  // getpwnam_r hands numbers over already parsed; ids that do not fit 32 bits cannot occur.
  u.uid = static_cast<uint32_t>(pw.pw_uid);
  u.gid = static_cast<uint32_t>(pw.pw_gid);
  int ngroups = 64;
  std::vector<gid_t> groups(static_cast<size_t>(ngroups));
  // With too small an array, getgrouplist returns -1 and stores the needed count: for 70 groups
  // the second call gets room for 70. If that fails too, the group list stays empty.
  if (::getgrouplist(n.c_str(), pw.pw_gid, groups.data(), &ngroups) < 0 && ngroups > 0) {
    groups.resize(static_cast<size_t>(ngroups));
    if (::getgrouplist(n.c_str(), pw.pw_gid, groups.data(), &ngroups) < 0) ngroups = 0;
  }
  for (int i = 0; i < ngroups; ++i) u.groups.push_back(static_cast<uint32_t>(groups[i]));
  u.home = pw.pw_dir ? pw.pw_dir : "";
  u.shell = userShell(name);
  if (u.shell.empty() || u.shell.ends_with("/nologin") || u.shell.ends_with("/false")) {
    return fail("remote ssh user shell is not interactive");
  }
  return u;
}

Result<void> remoteSSHAccountAllowed(std::string_view name,
                                     std::chrono::system_clock::time_point now) {
  auto text = base::ReadFileErrno("/etc/shadow");
  if (!text) {
    if (text.error() == ENOENT)
      return fail("remote ssh cannot verify account status: /etc/shadow is missing");
    return fail(
        fmt::format("remote ssh cannot verify account status: {}", base::ErrnoText(text.error())));
  }
  return remoteSSHAccountAllowedFromShadow(name, *text, now);
}

Result<void> remoteSSHAccountAllowedFromShadow(std::string_view name, std::string_view shadow,
                                               std::chrono::system_clock::time_point now) {
  name = base::TrimSpace(name);
  if (name.empty()) return fail("remote ssh username is empty");
  std::vector<std::string_view> entry;
  for (auto raw : base::Split(shadow, '\n')) {
    auto line = base::TrimSpace(raw);
    if (line.empty() || line[0] == '#') continue;
    auto fields = base::Split(line, ':');
    if (fields.size() >= 2 && fields[0] == name) {
      entry = std::move(fields);
      break;
    }
  }
  if (entry.empty()) return fail("remote ssh account status was not found");

  auto password = base::TrimSpace(entry[1]);
  // A locked or empty password only logs a warning, with at most its first character; the date
  // checks below decide the result.
  if (password.empty() || password[0] == '!' || password[0] == '*') {
    WriteLockedWarning(name, password.substr(0, password.empty() ? 0 : 1));
  }
  // A missing, empty or malformed field becomes -1, which the checks below read as "not set".
  auto number = [&](size_t field) -> int64_t {
    if (field >= entry.size()) return -1;
    auto v = ParseDecimal<int64_t>(base::TrimSpace(entry[field]));
    return v ? *v : -1;
  };
  const int64_t last = number(2), max_age = number(4), inactive = number(6), expire = number(7);
  const int64_t today =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() / 86400;

  if (entry.size() > 7 && expire >= 0 && expire < today)
    return fail("remote ssh account is expired");
  // A maximum age of 0 is refused whatever the date of the last change. Without that date or a
  // maximum age, the password does not age.
  if (max_age == 0) return fail("remote ssh password is expired");
  if (last < 0 || max_age < 0) return {};
  // The sums use checked arithmetic: a huge field means "far in the future", never a wrap.
  int64_t until = 0;
  // With last 20000, max_age 90 and inactive 7, days up to 20090 pass, 20091 to 20097 ask for a
  // password change and 20098 is expired. The inactive period changes only the error text, as both
  // cases refuse the login.
  if (__builtin_add_overflow(last, max_age, &until) || today <= until) return {};
  int64_t grace = 0;
  if (inactive >= 0 && (__builtin_add_overflow(until, inactive, &grace) || today <= grace)) {
    return fail("remote ssh password change is required");
  }
  return fail("remote ssh password is expired");
}

Result<remoteSSHUser> authorizeUser(std::string_view name, const AllowList& allow,
                                    std::chrono::system_clock::time_point now) {
  if (!validRemoteSSHUsername(name)) return fail("invalid remote ssh username");
  auto user = lookupRemoteSSHUser(name);
  if (!user) return user;
  if (auto ok = remoteSSHAccountAllowed(name, now); !ok) return std::unexpected(ok.error());
  const bool regular = remoteSSHIsRegularUser(user->uid);
  const std::string n(name);
  bool allowed = allow.users.contains(n) || (allow.allow_regular && regular);
  // Narrowing can only take a permission away: a name on the coordinator's list is still refused
  // when the local list has neither the name nor a matching "*".
  if (allowed && allow.narrowed)
    allowed = allow.local_users.contains(n) || (allow.local_regular && regular);
  if (allowed) return user;
  return fail("remote ssh user is not allowed");
}

}  // namespace tavelo::ssh
