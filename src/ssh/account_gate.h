// The local account gate of every SSH login: a well-formed name, an existing local account
// with an interactive shell, an account and password that the shadow file shows as current,
// and a place on the allow list. The key check runs it after accepting a key and the session
// runs it again before starting a shell.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tavelo::ssh {

struct remoteSSHUser {
  std::string username;
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;
  std::string home;
  std::string shell;
};

// The allow list in force: names, and whether every regular account counts as allowed.
struct AllowList {
  std::set<std::string> users;
  bool allow_regular = false;
  // Set for the coordinator's list, which can only narrow the local one: a name must then
  // also pass the local list.
  bool narrowed = false;
  std::set<std::string> local_users;
  bool local_regular = false;
};

// 1 to 64 of [A-Za-z0-9_-], the first neither "-" nor a digit.
bool validRemoteSSHUsername(std::string_view name);
// uid 1000 or more, and not 65534 (nobody).
bool remoteSSHIsRegularUser(uint32_t uid);
// Parses an allow list: "*" sets the regular-users flag, invalid names are dropped.
AllowList remoteSSHAllowedUsers(const std::vector<std::string>& entries);

// The login shell from "/etc/passwd" (`passwd_path`); "/bin/sh" when unreadable or absent.
std::string userShell(std::string_view name, const char* passwd_path = "/etc/passwd");
Result<remoteSSHUser> lookupRemoteSSHUser(std::string_view name);
Result<void> remoteSSHAccountAllowed(std::string_view name,
                                     std::chrono::system_clock::time_point now);
// The shadow rules; writes the locked-account warning line to standard output.
Result<void> remoteSSHAccountAllowedFromShadow(std::string_view name, std::string_view shadow,
                                               std::chrono::system_clock::time_point now);
Result<remoteSSHUser> authorizeUser(std::string_view name, const AllowList& allow,
                                    std::chrono::system_clock::time_point now);

}  // namespace tavelo::ssh
