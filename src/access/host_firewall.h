// Host-firewall bootstrap: at start-up, in firewall mode "nftables", installs the agent's base
// nft table "tavelo" (the fail2ban ban sets and the chain that drops banned sources on TCP 80
// and 443) and deploys the fail2ban configuration. Start-up calls BootstrapHostProtection once
// and falls back to firewall mode "off" when the error says nftables cannot work here. Also
// the nft ruleset writer and its validate-then-apply executor.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "access/fail2ban_generator.h"
#include "base/command_runner.h"
#include "base/logger.h"
#include "base/result.h"

namespace tavelo::access {

// The code of errors that mean nftables cannot be used on this host.
inline constexpr std::string_view kHostProtectionUnavailable = "host_protection_unavailable";
inline constexpr std::string_view kHostProtectionUnavailableText =
    "host firewall protection unavailable";

bool IsHostProtectionUnavailable(const Error& e);

struct FirewallConfig {
  std::string TableName = "tavelo";
  std::string Family = "inet";
  std::chrono::seconds SyncInterval{10};
  std::chrono::seconds CommandTimeout{10};  // the deadline of every nft run
  bool EnableFail2ban = true;
};
FirewallConfig DefaultConfig();

struct NftablesSet {
  std::string Name;
  std::string Type;
  std::vector<std::string> Flags;
  std::chrono::seconds Timeout{0};
  int Size = 0;
};

struct PolicyChain {
  std::string Name;
  std::string Type;
  std::string Hook;
  int Priority = 0;
  std::string Policy;
  std::vector<std::string> Rules;
};

struct NftablesConfig {
  std::string TableName;
  std::string Family;
  std::vector<NftablesSet> Sets;
  std::vector<PolicyChain> Chains;
  std::vector<std::string> Comments;
};

// The agent's base table: the two ban sets and the chains f2b_check, policy_input and
// policy_output.
NftablesConfig BuildBaseTable(std::string_view table, std::string_view family);
// The nft script that replaces the table in one transaction.
std::string generateNftablesConfig(const NftablesConfig& cfg);
// "24h", "1m", "59s": whole hours, else minutes, else seconds, cut off.
std::string formatDuration(std::chrono::nanoseconds d);
// True for the error texts of a host where nftables cannot work (no nft, no permission, no
// netlink).
bool IsNftablesUnavailableError(const Error& e);

// Runs the nft scripts: a dry run ("nft -c -f -"), then the real one.
class NftablesExecutor {
 public:
  NftablesExecutor(base::StructuredLogger* logger, base::CommandRunner& runner)
      : logger_(logger), runner_(runner) {}
  Result<void> ApplyRuleset(std::stop_token stop, const NftablesConfig& cfg);

 private:
  base::StructuredLogger* logger_;
  base::CommandRunner& runner_;
};

// Makes the fail2ban generator of a bootstrap; none skips fail2ban.
using Fail2banFactory = std::function<std::unique_ptr<Fail2banGenerator>(base::StructuredLogger*)>;

class Manager {
 public:
  // Logs "firewall_manager_initialized". `runner` runs nft; `fail2ban` none gives the
  // default generator.
  Manager(base::StructuredLogger* logger, FirewallConfig config, base::CommandRunner& runner,
          Fail2banFactory fail2ban = nullptr);
  // Installs the base table, then deploys fail2ban (a failed deploy is only logged).
  Result<void> Initialize(std::stop_token stop);
  std::vector<std::string> SyncErrorHistory() const;

 private:
  base::StructuredLogger* logger_;
  FirewallConfig config_;
  NftablesExecutor executor_;
  Fail2banFactory fail2ban_;
  mutable std::mutex health_mu_;                 // guards sync_error_history_
  std::vector<std::string> sync_error_history_;  // at most 10, oldest first
};

// Start-up's one call: only mode "nftables" (trimmed, any case) does anything. `runner` and
// `fail2ban` are for tests; none gives the host's.
Result<void> BootstrapHostProtection(std::stop_token stop, base::StructuredLogger* logger,
                                     std::string_view mode, base::CommandRunner* runner = nullptr,
                                     Fail2banFactory fail2ban = nullptr);

}  // namespace tavelo::access
