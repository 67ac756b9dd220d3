/*
 * Renders fail2ban jails, filters and actions as configuration files, writes them under the
 * configuration directory and makes the service take them up. LoadDefaults fills the three lists,
 * the Generate methods turn them into text keyed by name, and Deploy writes one ".conf" file per
 * entry before reloadFail2ban checks and loads the result. The kinds are tied together by name
 * alone: a jail's Filter and Action must equal the name of a filter and an action, since those
 * names become the file names fail2ban looks up. Bans end up as elements of nft sets in the table
 * "inet tavelo".
 */
#include "access/fail2ban_generator.h"

#include <fmt/format.h>

#include <chrono>

#include "base/atomic_file.h"
#include "base/process.h"
#include "base/text.h"

namespace tavelo::access {

namespace {

// fail2ban-client reload waits for every jail to restart.
constexpr std::chrono::seconds kFail2banDeadline{60};

// Shared by the default jails and the one default action, so that the two cannot drift apart.
constexpr std::string_view kBanAction = "nftables-tavelo-ban";
// Written as the "ignoreip" of the jails that pass it, the WAF ones, so that their one-strike rule
// does not ban local or private addresses. The blanks between ranges are the separators fail2ban
// expects.
constexpr std::string_view kPrivateRanges =
    "127.0.0.1/8 ::1 10.0.0.0/8 172.16.0.0/12 192.168.0.0/16 100.64.0.0/10 169.254.0.0/16 "
    "fc00::/7 fe80::/10";

// A jail that reads one service's journal; LogPath stays unset, so GenerateJails writes no
// "logpath" line. Times are in seconds: 50, 10, 600 bans for ten minutes after 50 matches within
// ten seconds.
JailConfig JournalJail(std::string name, std::string port, std::string filter,
                       std::string_view service, int max_retry, int find_time, int ban_time,
                       std::string ignore_ip = {}) {
  JailConfig j;
  j.Name = std::move(name);
  j.Port = std::move(port);
  j.Filter = std::move(filter);
  j.Backend = "systemd";
  // In a journal match "+" means "or": lines count if they come from the service's unit or carry
  // its identifier, so a process started outside the unit is still seen.
  j.JournalMatch = fmt::format("_SYSTEMD_UNIT={}.service + SYSLOG_IDENTIFIER={}", service, service);
  j.MaxRetry = max_retry;
  j.FindTime = find_time;
  j.BanTime = ban_time;
  j.Action = std::string(kBanAction);
  j.IgnoreIP = std::move(ignore_ip);
  return j;
}

std::string Header(std::string_view kind) {
  return fmt::format(
      "# Tavelo Fail2ban {} Configuration\n# Generated automatically - DO NOT "
      "EDIT MANUALLY\n\n",
      kind);
}

}  // namespace

// The three WAF jails share the filter "tavelo-waf" and differ in the journal they read, so 13
// jails need only 11 filters. They ban for a day (86400 s) on the first match.
std::vector<JailConfig> DefaultJails() {
  const std::string priv(kPrivateRanges);
  std::vector<JailConfig> jails = {
      JournalJail("tavelo-relay-flood", "443,udp", "tavelo-relay-flood", "tavelo-relay", 50, 10,
                  600),
      JournalJail("tavelo-relay-unauth", "443,udp", "tavelo-relay-unauth", "tavelo-relay", 5, 600,
                  3600),
      JournalJail("tavelo-agent-quic", "443,udp", "tavelo-agent-quic", "tavelo-agent", 30, 10, 600),
      JournalJail("tavelo-agent-peer", "all", "tavelo-agent-peer", "tavelo-agent", 3, 3600, 3600),
      JournalJail("tavelo-ingress-auth", "http,https", "tavelo-ingress-auth", "tavelo-ingress", 5,
                  600, 600),
      JournalJail("tavelo-ingress-ratelimit", "http,https", "tavelo-ingress-ratelimit",
                  "tavelo-ingress", 10, 60, 3600),
      JournalJail("tavelo-dashboard-login", "http,https", "tavelo-dashboard-login",
                  "tavelo-dashboard", 5, 900, 600),
      JournalJail("tavelo-coordinator-enroll", "https", "tavelo-coordinator-enroll",
                  "tavelo-coordinator", 3, 3600, 3600),
      JournalJail("tavelo-coordinator-api", "https", "tavelo-coordinator-api", "tavelo-coordinator",
                  100, 60, 600),
      JournalJail("tavelo-coordinator-waf", "http,https", "tavelo-waf", "tavelo-coordinator", 1,
                  600, 86400, priv),
      JournalJail("tavelo-dashboard-waf", "http,https", "tavelo-waf", "tavelo-dashboard", 1, 600,
                  86400, priv),
      JournalJail("tavelo-ingress-waf", "http,https", "tavelo-waf", "tavelo-ingress", 1, 600, 86400,
                  priv),
  };
  // Watches fail2ban's own log instead of a journal: an address banned 4 times within 30 days
  // (2592000 s) is banned for good, since a BanTime of -1 never ends.
  JailConfig recidive;
  recidive.Name = "tavelo-recidive";
  recidive.Port = "all";
  recidive.Filter = "tavelo-recidive";
  recidive.LogPath = "/var/log/fail2ban.log";
  recidive.MaxRetry = 4;
  recidive.FindTime = 2592000;
  recidive.BanTime = -1;
  recidive.Action = std::string(kBanAction);
  jails.push_back(recidive);
  return jails;
}

// These patterns must follow the wording and field order of the services' log lines; if either
// changes, the jails stop matching without any error.
std::vector<FilterConfig> DefaultFilters() {
  const auto ev = [](std::string_view event, std::string_view component) {
    // The tag <HOST> is where fail2ban takes the address to ban. For "rate_limit" and "ingress"
    // the pattern is "security_event event=rate_limit ip=<HOST>.*component=ingress", so the
    // component has to come after the address.
    return fmt::format("security_event event={} ip=<HOST>.*component={}", event, component);
  };
  return {
      {"tavelo-relay-flood", {ev("connection_flood", "relay")}, {}},
      {"tavelo-relay-unauth", {ev("auth_failure", "relay")}, {}},
      {"tavelo-agent-quic", {ev("connection_flood", "agent")}, {}},
      {"tavelo-agent-peer", {ev("peer_unauthorized", "agent"), ev("peer_blocked", "agent")}, {}},
      {"tavelo-ingress-auth", {ev("auth_failure", "ingress"), ev("login_failure", "ingress")}, {}},
      {"tavelo-ingress-ratelimit", {ev("rate_limit", "ingress")}, {}},
      {"tavelo-dashboard-login", {ev("login_failure", "dashboard")}, {}},
      {"tavelo-coordinator-enroll", {ev("enrollment_abuse", "coordinator")}, {}},
      {"tavelo-coordinator-api", {ev("api_abuse", "coordinator")}, {}},
      {"tavelo-waf",
       {"security_event event=waf_block ip=<HOST>.*host_ban=true.*component=waf",
        ev("waf_pressure_block", "waf")},
       {}},
      {"tavelo-recidive", {R"(\[.*\] Ban <HOST>)"}, {}},
  };
}

// Both commands end in "|| true", so a failing nft is not reported to fail2ban as a failed action.
// An unban can meet this in normal use, when the element's own timeout has already removed it from
// the set.
std::vector<ActionConfig> DefaultActions() {
  // fail2ban picks the [Init] section by the offender's family, so <set> is the set of its
  // family; <nft_timeout> is left empty by jails that ban for ever (nft has no negative
  // timeout; such elements take the set's own).
  return {{std::string(kBanAction),
           "nft add element inet tavelo <set> { <ip> <nft_timeout> } 2>/dev/null || true",
           "nft delete element inet tavelo <set> { <ip> } 2>/dev/null || true", "f2b_bans",
           "f2b_bans6"}};
}

// Writes one option with a line per value. A blank name gives no text at all, while an empty list
// still writes "name =", which sets the option to empty.
std::string fail2banOption(std::string_view name, const std::vector<std::string>& values) {
  name = base::TrimSpace(name);
  if (name.empty()) return "";
  if (values.empty()) return fmt::format("{} =\n", name);
  std::string out = fmt::format("{} = {}\n", name, values[0]);
  // Continuation lines must begin with blanks, or the parser would take them for new options. The
  // width of the name plus " = " lines the values up: 12 blanks for "failregex".
  const std::string indent(name.size() + 3, ' ');
  for (size_t i = 1; i < values.size(); ++i) out += indent + values[i] + "\n";
  return out;
}

Fail2banGenerator::Fail2banGenerator(base::StructuredLogger* logger,
                                     std::filesystem::path config_dir, base::CommandRunner* runner)
    : logger_(logger), config_dir_(std::move(config_dir)), runner_(runner) {
  // A runner passed in is borrowed and must outlive this object. Without one, the generator owns a
  // runner whose deadline allows for a slow reload.
  if (!runner_) {
    own_runner_ = std::make_unique<base::realCommandRunner>(kFail2banDeadline);
    runner_ = own_runner_.get();
  }
}

Fail2banGenerator::~Fail2banGenerator() = default;

// Replaces whatever the lists held. Neither the constructor nor NewFail2banGenerator calls it, so
// it has to run before Deploy for the defaults to be written.
void Fail2banGenerator::LoadDefaults() {
  jails = DefaultJails();
  filters = DefaultFilters();
  actions = DefaultActions();
}

// The map is keyed by jail name, so of two jails with the same name the later one wins.
std::map<std::string, std::string> Fail2banGenerator::GenerateJails() const {
  std::map<std::string, std::string> out;
  for (const auto& j : jails) {
    std::string t = Header("Jail");
    t += fmt::format("[{}]\n", j.Name);
    t += fmt::format("enabled = {}\n", j.Enabled ? "true" : "false");
    t += fmt::format("port = {}\n", j.Port);
    t += fmt::format("filter = {}\n", j.Filter);
    if (!j.Backend.empty()) t += fmt::format("backend = {}\n", j.Backend);
    if (!j.LogPath.empty()) t += fmt::format("logpath = {}\n", j.LogPath);
    if (!j.JournalMatch.empty()) t += fmt::format("journalmatch = {}\n", j.JournalMatch);
    t += fmt::format("maxretry = {}\n", j.MaxRetry);
    t += fmt::format("findtime = {}\n", j.FindTime);
    // Zero counts as "for ever" and is written as -1, fail2ban's value for a ban without end.
    t += fmt::format("bantime = {}\n", j.BanTime != 0 ? j.BanTime : -1);
    if (!j.IgnoreIP.empty()) t += fmt::format("ignoreip = {}\n", j.IgnoreIP);
    // Overrides the action's "timeout <bantime>s", which would come out as "timeout -1s" here and
    // be refused by nft. With no action named there is nothing to attach the parameter to, so it
    // is left out.
    const bool for_ever = j.BanTime <= 0 && !j.Action.empty();
    t += fmt::format("action = {}{}\n", j.Action, for_ever ? "[nft_timeout=\"\"]" : "");
    out[j.Name] = std::move(t);
  }
  return out;
}

std::map<std::string, std::string> Fail2banGenerator::GenerateFilters() const {
  std::map<std::string, std::string> out;
  for (const auto& f : filters) {
    std::string t = Header("Filter");
    t += "[Definition]\n";
    t += fail2banOption("failregex", f.FailRegex);
    t += fail2banOption("ignoreregex", f.IgnoreRegex);
    out[f.Name] = std::move(t);
  }
  return out;
}

std::map<std::string, std::string> Fail2banGenerator::GenerateActions() const {
  std::map<std::string, std::string> out;
  for (const auto& a : actions) {
    std::string t = Header("Action");
    t += "[Definition]\n";
    // Start, stop and check do nothing: the action neither creates nor flushes the sets, which
    // must already exist in the nft table.
    t += "actionstart = \n";
    t += "actionstop = \n";
    t += "actioncheck = \n";
    t += fmt::format("actionban = {}\n", a.NftAdd);
    t += fmt::format("actionunban = {}\n", a.NftDel);
    t += "\n[Init]\n";
    t += fmt::format("set = {}\n", a.Set);
    t += "nft_timeout = timeout <bantime>s\n";
    t += "\n[Init?family=inet6]\n";
    t += fmt::format("set = {}\n", a.Set6);
    out[a.Name] = std::move(t);
  }
  return out;
}

// All texts are built before the disk is touched. The first error ends the run without a reload,
// so the running service keeps the configuration it has loaded, while files already written stay
// in place.
Result<void> Fail2banGenerator::Deploy(std::stop_token stop) {
  const auto jail_files = GenerateJails();
  const auto filter_files = GenerateFilters();
  const auto action_files = GenerateActions();
  struct Kind {
    std::string_view kind;  // "jail", "filter", "action"
    std::filesystem::path dir;
    const std::map<std::string, std::string>* files;
  };
  const Kind kinds[] = {{"jail", config_dir_ / "jail.d", &jail_files},
                        {"filter", config_dir_ / "filter.d", &filter_files},
                        {"action", config_dir_ / "action.d", &action_files}};
  // A separate pass, so that a directory that cannot be made stops the deployment before any file
  // is written.
  for (const auto& k : kinds) {
    std::error_code ec;
    std::filesystem::create_directories(k.dir, ec);
    if (ec)
      return fail(fmt::format("failed to create directory {}: {}", k.dir.string(), ec.message()));
  }
  for (const auto& k : kinds) {
    for (const auto& [name, text] : *k.files) {
      const auto path = k.dir / (name + ".conf");
      // The atomic write keeps fail2ban from reading a half-written file if it loads its
      // configuration at this moment.
      if (auto w = base::WriteFileAtomic(path, text, 0644); !w) {
        return fail(fmt::format("failed to write {} file {}: {}", k.kind, path.string(),
                                w.error().message()));
      }
      if (logger_) {
        logger_->Info(fmt::format("fail2ban_{}_written", k.kind),
                      {{std::string(k.kind), name}, {"path", path.string()}});
      }
    }
  }
  if (auto r = reloadFail2ban(stop); !r) return fail(r.error(), "failed to reload fail2ban");
  if (logger_) {
    logger_->Info("fail2ban_deploy_complete", {{"jails", jail_files.size()},
                                               {"filters", filter_files.size()},
                                               {"actions", action_files.size()}});
  }
  return {};
}

// Names the directory only when it is not the standard one: for "/tmp/f2b" and "reload" the result
// is "-c /tmp/f2b reload". Check and reload both use this, so they read the same files.
std::vector<std::string> Fail2banGenerator::ClientArgs(std::string_view command) const {
  if (config_dir_ == kFail2banConfigDir) return {std::string(command)};
  return {"-c", config_dir_.string(), std::string(command)};
}

Result<void> Fail2banGenerator::reloadFail2ban(std::stop_token stop) {
  // "-d" parses the configuration and dumps it without needing a running server. A broken file is
  // thus caught here, before the running jails are touched.
  auto check = runner_->Run(stop, "fail2ban-client", std::nullopt, ClientArgs("-d"));
  if (!check.status) {
    return fail(fmt::format("fail2ban configuration validation failed: {}: {}",
                            base::TrimSpace(check.err), check.status.error().message()));
  }
  auto reload = runner_->Run(stop, "fail2ban-client", std::nullopt, ClientArgs("reload"));
  if (reload.status) return {};
  const std::string err(base::TrimSpace(reload.err));
  // The service is down or its socket unreachable ("Could not find server" on Debian 12).
  if (err.find("not running") != std::string::npos ||
      err.find("Failed to access") != std::string::npos ||
      err.find("Could not find server") != std::string::npos) {
    // "restart" also starts a stopped unit, so it serves both a service that is down and one that
    // runs but cannot be reached. Starting reads the files afresh, so no second reload follows.
    const std::vector<std::string> restart{"restart", "fail2ban"};
    auto r = runner_->Run(stop, "systemctl", std::nullopt, restart);
    if (!r.status) {
      // Keeps the reload message too, since it tells why a restart was tried at all.
      return fail(fmt::format("failed to start fail2ban: {} (reload error: {})",
                              r.status.error().message(), err));
    }
    return {};
  }
  // Any other reload error is returned without a restart, which leaves the running service alone.
  return fail(fmt::format("{}: {}", err, reload.status.error().message()));
}

std::unique_ptr<Fail2banGenerator> NewFail2banGenerator(base::StructuredLogger* logger) {
  return std::make_unique<Fail2banGenerator>(logger, std::filesystem::path(kFail2banConfigDir));
}

}  // namespace tavelo::access
