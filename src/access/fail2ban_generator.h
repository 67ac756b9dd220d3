// The fail2ban configuration the host-firewall bootstrap deploys: jail, filter and action
// files rendered from fixed tables, written under /etc/fail2ban and loaded by the running
// fail2ban (validate, reload, or restart the service). The jails read the security-event
// lines of the agent and its sibling services; the one action puts offenders into the nft
// sets f2b_bans (IPv4) and f2b_bans6 (IPv6) of the table "tavelo".
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/command_runner.h"
#include "base/logger.h"
#include "base/result.h"

namespace tavelo::access {

struct JailConfig {
  std::string Name;
  bool Enabled = true;
  std::string Port;
  std::string Filter;
  std::string LogPath;
  std::string Backend;
  std::string JournalMatch;
  int MaxRetry = 0;
  int FindTime = 0;  // seconds
  int BanTime = 0;   // seconds; zero or less: for ever
  std::string Action;
  std::string IgnoreIP;
};

struct FilterConfig {
  std::string Name;
  std::vector<std::string> FailRegex;
  std::vector<std::string> IgnoreRegex;
};

// One ban action: the add and delete command lines with fail2ban's tags, and the set each
// address family goes to.
struct ActionConfig {
  std::string Name;
  std::string NftAdd;
  std::string NftDel;
  std::string Set;   // IPv4 offenders
  std::string Set6;  // IPv6 offenders
};

std::vector<JailConfig> DefaultJails();
std::vector<FilterConfig> DefaultFilters();
std::vector<ActionConfig> DefaultActions();

// One multi-line option of a filter file: values after the first line up under the first.
std::string fail2banOption(std::string_view name, const std::vector<std::string>& values);

inline constexpr std::string_view kFail2banConfigDir = "/etc/fail2ban";

class Fail2banGenerator {
 public:
  // Files go under `config_dir` ("jail.d", "filter.d", "action.d"); fail2ban-client is
  // pointed at it when it is not the default. `runner` none gives the host's.
  Fail2banGenerator(base::StructuredLogger* logger, std::filesystem::path config_dir,
                    base::CommandRunner* runner = nullptr);
  ~Fail2banGenerator();

  void LoadDefaults();
  // File name (without ".conf") to file text.
  std::map<std::string, std::string> GenerateJails() const;
  std::map<std::string, std::string> GenerateFilters() const;
  std::map<std::string, std::string> GenerateActions() const;
  // Writes every file, then validates and reloads fail2ban.
  Result<void> Deploy(std::stop_token stop);

  std::vector<JailConfig> jails;
  std::vector<FilterConfig> filters;
  std::vector<ActionConfig> actions;

 private:
  Result<void> reloadFail2ban(std::stop_token stop);
  std::vector<std::string> ClientArgs(std::string_view command) const;

  base::StructuredLogger* logger_;
  std::filesystem::path config_dir_;
  std::unique_ptr<base::CommandRunner> own_runner_;
  base::CommandRunner* runner_;
};

// The generator the bootstrap uses: /etc/fail2ban and the host's programs.
std::unique_ptr<Fail2banGenerator> NewFail2banGenerator(base::StructuredLogger* logger);

}  // namespace tavelo::access
