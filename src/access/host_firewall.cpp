/*
 * BootstrapHostProtection builds a short-lived Manager, whose Initialize has the executor replace
 * the base table and then deploys fail2ban. The order matters, as fail2ban's action adds addresses
 * to sets the table must already hold. A table failure ends the bootstrap with an error, while a
 * fail2ban failure is only logged and remembered. nft's stderr travels up inside the error
 * message, and its wording decides whether the host counts as unable to run nftables.
 */
#include "access/host_firewall.h"

#include <fmt/format.h>

#include "base/process.h"
#include "base/text.h"

namespace tavelo::access {

namespace {

constexpr size_t kMaxErrorHistory = 10;

// IPv6 neighbour discovery on the public interface: without it outbound IPv6 stops working.
constexpr std::string_view kAcceptNeighbourDiscovery =
    "icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert, nd-router-advert, nd-redirect } "
    "accept";

std::string Joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// "<stderr>: <error>", the form every failed nft run is reported in.
std::string RunFailure(const base::CommandResult& r) {
  // Only for a run whose status failed, as it reads the status's error.
  return fmt::format("{}: {}", base::TrimSpace(r.err), r.status.error().message());
}

}  // namespace

bool IsHostProtectionUnavailable(const Error& e) { return e.is(kHostProtectionUnavailable); }

FirewallConfig DefaultConfig() { return FirewallConfig{}; }

NftablesConfig BuildBaseTable(std::string_view table, std::string_view family) {
  NftablesConfig cfg;
  cfg.TableName = std::string(table);
  cfg.Family = std::string(family);
  cfg.Comments = {"Tavelo Firewall Configuration",
                  "WARNING: f2b_bans and f2b_bans6 are managed by Fail2ban - DO NOT MODIFY"};
  // The set names are shared with fail2ban's action. The timeout flag lets entries expire, and the
  // 24 hours apply to those added without a time of their own.
  cfg.Sets = {{"f2b_bans", "ipv4_addr", {"timeout"}, std::chrono::hours(24), 1000000},
              {"f2b_bans6", "ipv6_addr", {"timeout"}, std::chrono::hours(24), 1000000}};
  // Lower priorities run first, so a banned source is dropped at -50 before policy_input would see
  // it at 0. A drop is final, while an accept ends only its own chain and the packet goes on to
  // the next one on the hook.
  cfg.Chains = {
      {"f2b_check",
       "filter",
       "input",
       -50,
       "accept",
       {"ip saddr @f2b_bans tcp dport 80 drop", "ip saddr @f2b_bans tcp dport 443 drop",
        "ip6 saddr @f2b_bans6 tcp dport 80 drop", "ip6 saddr @f2b_bans6 tcp dport 443 drop"}},
      {"policy_input", "filter", "input", 0, "accept", {std::string(kAcceptNeighbourDiscovery)}},
      {"policy_output", "filter", "output", 0, "accept", {}},
  };
  return cfg;
}

// The largest unit that fits is used and the rest is dropped: 90 minutes give "1h", 90 seconds
// "1m", half a second "0s". Log fields and nft timeouts share this form.
std::string formatDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d >= hours(1)) return fmt::format("{}h", duration_cast<hours>(d).count());
  if (d >= minutes(1)) return fmt::format("{}m", duration_cast<minutes>(d).count());
  return fmt::format("{}s", duration_cast<seconds>(d).count());
}

// Comments and rules are written as they stand, so a comment must fit on one line and a rule must
// be valid nft text.
std::string generateNftablesConfig(const NftablesConfig& cfg) {
  std::string out;
  for (const auto& c : cfg.Comments) out += "# " + c + "\n";
  out += "\n";
  // nft 1.0.6 has no "destroy": creating the table empty first lets the delete succeed
  // whether or not it existed, and the whole script is one transaction.
  out += fmt::format("table {} {} {{}}\n", cfg.Family, cfg.TableName);
  // The delete takes the sets' elements with it, so each apply starts with no bans in the table.
  out += fmt::format("delete table {} {}\n", cfg.Family, cfg.TableName);
  out += "\n";
  out += fmt::format("table {} {} {{\n", cfg.Family, cfg.TableName);
  for (const auto& s : cfg.Sets) {
    out += fmt::format("\tset {} {{\n", s.Name);
    out += fmt::format("\t\ttype {}\n", s.Type);
    if (!s.Flags.empty()) out += fmt::format("\t\tflags {}\n", Joined(s.Flags, ", "));
    if (s.Timeout.count() > 0) out += fmt::format("\t\ttimeout {}\n", formatDuration(s.Timeout));
    if (s.Size > 0) out += fmt::format("\t\tsize {}\n", s.Size);
    out += "\t}\n\n";
  }
  for (const auto& c : cfg.Chains) {
    out += fmt::format("\tchain {} {{\n", c.Name);
    out += fmt::format("\t\ttype {} hook {} priority {}; policy {};\n", c.Type, c.Hook, c.Priority,
                       c.Policy);
    for (const auto& r : c.Rules) out += "\t\t" + r + "\n";
    out += "\t}\n\n";
  }
  out += "}\n";
  return out;
}

bool IsNftablesUnavailableError(const Error& e) {
  // The needles are lower case to match the lowered text, and one found anywhere is enough: a
  // message ending in "Operation not permitted" counts as unavailable, a plain syntax error does
  // not.
  const std::string text = base::ToLowerASCII(e.message());
  for (std::string_view needle :
       {"nftables is only supported on linux", "executable file not found",
        "no such file or directory", "permission denied", "operation not permitted",
        "address family not supported by protocol", "unable to initialize netlink socket",
        "protocol not supported"}) {
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

Result<void> NftablesExecutor::ApplyRuleset(std::stop_token stop, const NftablesConfig& cfg) {
  // Both runs read this same text from standard input. The dry run checks it without changing the
  // kernel's rules, so a rejected script leaves the current table in place.
  const std::string script = generateNftablesConfig(cfg);
  const std::vector<std::string> check{"-c", "-f", "-"};
  auto dry = runner_.Run(stop, "nft", script, check);
  if (!dry.status) {
    const std::string err = RunFailure(dry);
    if (logger_) logger_->Error("nftables_dry_run_failed", {{"error", err}});
    return fail("dry-run validation failed: " + err);
  }
  const std::vector<std::string> apply{"-f", "-"};
  auto done = runner_.Run(stop, "nft", script, apply);
  if (!done.status) {
    const std::string err = RunFailure(done);
    if (logger_) logger_->Error("nftables_apply_failed", {{"error", err}});
    return fail("failed to apply ruleset: " + err);
  }
  if (logger_) {
    logger_->Info("nftables_ruleset_applied", {{"table", cfg.TableName},
                                               {"family", cfg.Family},
                                               {"chains", cfg.Chains.size()},
                                               {"sets", cfg.Sets.size()}});
  }
  return {};
}

Manager::Manager(base::StructuredLogger* logger, FirewallConfig config, base::CommandRunner& runner,
                 Fail2banFactory fail2ban)
    : logger_(logger),
      config_(std::move(config)),
      executor_(logger, runner),
      fail2ban_(std::move(fail2ban)) {
  if (logger_) {
    logger_->Info("firewall_manager_initialized",
                  {{"table_name", config_.TableName},
                   {"family", config_.Family},
                   {"sync_interval", formatDuration(config_.SyncInterval)},
                   {"command_timeout", formatDuration(config_.CommandTimeout)}});
  }
}

Result<void> Manager::Initialize(std::stop_token stop) {
  if (logger_) {
    logger_->Info("firewall_initialize_start",
                  {{"table", config_.TableName}, {"family", config_.Family}});
  }
  if (auto r = executor_.ApplyRuleset(stop, BuildBaseTable(config_.TableName, config_.Family));
      !r) {
    return fail(r.error(), "failed to initialize base table");
  }
  if (config_.EnableFail2ban) {
    std::unique_ptr<Fail2banGenerator> gen =
        fail2ban_ ? fail2ban_(logger_) : NewFail2banGenerator(logger_);
    if (gen) {
      gen->LoadDefaults();
      if (auto r = gen->Deploy(stop); !r) {
        if (logger_) logger_->Warn("fail2ban_deploy_degraded", {{"error", r.error()}});
        std::lock_guard lock(health_mu_);
        // An eleventh entry pushes out the oldest.
        sync_error_history_.push_back("fail2ban deploy degraded: " + r.error().message());
        if (sync_error_history_.size() > kMaxErrorHistory)
          sync_error_history_.erase(sync_error_history_.begin());
      }
    }
  }
  if (logger_) logger_->Info("firewall_initialize_complete");
  return {};
}

std::vector<std::string> Manager::SyncErrorHistory() const {
  std::lock_guard lock(health_mu_);
  return sync_error_history_;
}

Result<void> BootstrapHostProtection(std::stop_token stop, base::StructuredLogger* logger,
                                     std::string_view mode, base::CommandRunner* runner,
                                     Fail2banFactory fail2ban) {
  // " NFTables " passes after trimming and lowering; any other mode is a success that runs
  // nothing.
  if (base::ToLowerASCII(base::TrimSpace(mode)) != "nftables") return {};
  const FirewallConfig config = DefaultConfig();
  // Declared before the manager, whose executor keeps a reference to the runner, so it is
  // destroyed after it. A runner passed in takes its place.
  base::realCommandRunner host_runner(config.CommandTimeout);
  Manager manager(logger, config, runner ? *runner : host_runner, std::move(fail2ban));
  auto r = manager.Initialize(stop);
  if (r) return {};
  // The error gets its own code here so that start-up can tell it apart; other failures, such as a
  // rejected rule, are returned as Initialize gave them.
  if (IsNftablesUnavailableError(r.error())) {
    return fail(fmt::format("{}: {}", kHostProtectionUnavailableText, r.error().message()),
                kHostProtectionUnavailable);
  }
  return r;
}

}  // namespace tavelo::access
