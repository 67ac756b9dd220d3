// Blocking and strict tables are installed by one nft script that replaces the old table in
// a single transaction: a failed check or install leaves the table before it in force, so
// the host is never left open half-way.
#include "access/exposure_runtime.h"

#include <fmt/format.h>

#include <algorithm>

#include "access/mesh_interface.h"
#include "base/environment.h"
#include "base/file.h"
#include "base/json/gofmt.h"
#include "base/process.h"
#include "base/text.h"
#include "core/mesh_addressing.h"

namespace tavelo::access {

namespace {

// Handed to the runner that commandRunner() builds by default; a runner passed in through the
// constructor or SetCommandRunner doesn't get it from here.
constexpr std::chrono::seconds kCommandDeadline{30};
constexpr std::string_view kNormal = "normal";
constexpr std::string_view kBlock = "block_public_inbound";
constexpr std::string_view kStrict = "strict_mesh_only";

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// A mode in its normalised form, "normal" for an invalid one.
std::string ModeOrNormal(std::string_view mode) {
  std::string m = core::NormalizePeerExposureMode(mode);
  return m.empty() ? std::string(kNormal) : m;
}

// The run's trimmed standard error, else its error text.
std::string FailureText(const base::CommandResult& r) {
  std::string err = Trimmed(r.err);
  return err.empty() ? r.status.error().message() : err;
}

// The error_code overload keeps a probe that fails, for example on a permission error, from
// throwing; it counts as "not there".
bool Exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

}  // namespace

// Decides whether this process may manage the host's nftables. The checks run in order and the
// first that fails supplies the reason, so a container with the wrong firewall mode reports the
// container. Case and outer blanks in the settings don't matter, and an empty runtime mode counts
// as "host".
exposureLockdown exposureLockdownSupport(const core::Config& cfg) {
  std::string runtime = base::ToLowerASCII(base::TrimSpace(cfg.AgentRuntimeMode));
  if (runtime.empty()) runtime = "host";
  if (runtime != "host") return {false, "host runtime required"};
  bool container = Exists("/.dockerenv") || Exists("/run/.containerenv");
  if (!container) {
    // Read when neither marker file exists. A file that can't be read yields an empty text, in
    // which no marker is found, so the host then counts as not containerised.
    const std::string cgroup = base::ReadFile("/proc/1/cgroup").value_or("");
    for (std::string_view marker : {"docker", "containerd", "kubepods", "lxc"})
      container = container || cgroup.find(marker) != std::string::npos;
  }
  if (container) return {false, "containerized runtime cannot own host firewall"};
  std::string firewall = base::ToLowerASCII(base::TrimSpace(cfg.FirewallMode));
  if (firewall != "nftables") return {false, "nftables firewall profile required"};
  const char* path = std::getenv("PATH");
  if (!base::FindProgram(
          "nft", path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"))
    return {false, "nft command unavailable or firewall not manageable"};
  return {true, ""};
}

// Lets deleteTable treat a table that is already gone as deleted. It goes by nft's message text,
// lowered first so that "No such file or directory" matches.
bool nftTableMissing(std::string_view message) {
  const std::string m = base::ToLowerASCII(base::TrimSpace(message));
  return m.find("no such file") != std::string::npos ||
         m.find("does not exist") != std::string::npos;
}

// Returns the word after the first "dev", taking lines from the top, so with several default
// routes the first one listed wins. For "default via GATEWAY dev eth0 metric 100" the fields are
// default, via, GATEWAY, dev, eth0 and so on; k stops at 3 and fields[4], "eth0", is the result.
Result<std::string> parseDefaultRouteInterface(std::string_view out) {
  for (std::string_view line : base::Split(out, '\n')) {
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
      size_t j = i;
      while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
      if (j > i) fields.push_back(line.substr(i, j - i));
      i = j;
    }
    // Written as k + 1 < size so that a blank line, with no fields, ends the loop at once (size -
    // 1 would wrap around) and a trailing "dev" without a name is passed over.
    for (size_t k = 0; k + 1 < fields.size(); ++k) {
      if (fields[k] == "dev") return std::string(fields[k + 1]);
    }
  }
  return fail("default route interface not found");
}

exposureRuntime::exposureRuntime(const core::Config& cfg, base::StructuredLogger* logger,
                                 exposureSurvivalSources sources,
                                 std::shared_ptr<base::CommandRunner> runner,
                                 LockdownCheck lockdown, Clock clock,
                                 std::unique_ptr<survivalResolver> resolver)
    : cfg_(cfg),
      logger_(logger),
      sources_(std::move(sources)),
      lockdown_(lockdown ? std::move(lockdown)
                         : LockdownCheck([cfg] { return exposureLockdownSupport(cfg); })),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      resolver_(resolver ? std::move(resolver) : std::make_unique<survivalResolver>()),
      mesh_iface_(defaultMeshInterface(cfg_, base::Environment::FromProcess())),
      runner_(std::move(runner)) {
  // The starting status is an assumption, not a probe of the host: no nft command runs here. The
  // first ApplyConfig with a mode brings the table and the status into line.
  status_.DesiredMode = status_.AppliedMode = status_.State = std::string(kNormal);
  status_.MeshInterface = mesh_iface_;
  status_.UpdatedAt = clock_();
}

std::unique_ptr<exposureRuntime> exposureRuntime::newExposureRuntime(
    const core::Config& cfg, base::StructuredLogger* logger) {
  return std::make_unique<exposureRuntime>(cfg, logger);
}

// A null runner is accepted: the next commandRunner() call then builds the default one.
void exposureRuntime::SetCommandRunner(std::shared_ptr<base::CommandRunner> runner) {
  std::lock_guard lock(mu_);
  runner_ = std::move(runner);
}

// Returns shared ownership, so a caller in the middle of a run keeps its runner alive even if
// SetCommandRunner replaces it meanwhile.
std::shared_ptr<base::CommandRunner> exposureRuntime::commandRunner() {
  std::lock_guard lock(mu_);
  if (!runner_) runner_ = std::make_shared<base::realCommandRunner>(kCommandDeadline);
  return runner_;
}

// Takes mu_ itself, as do setStatus, recordFailure and commandRunner, so ApplyConfig calls these
// before it locks mu_ for its final update.
std::string exposureRuntime::currentAppliedMode() const {
  std::lock_guard lock(mu_);
  return ModeOrNormal(status_.AppliedMode);
}

void exposureRuntime::setStatus(PeerExposureStatus s) {
  std::lock_guard lock(mu_);
  status_ = std::move(s);
}

// Normal is offered in every case, so a lockdown can be lifted even on a host that no longer
// qualifies. Strict also needs an exit node that isn't blank. When the host is supported the
// reason stays empty, even if strict is left out; ApplyConfig supplies the text for that case.
exposureRuntime::Eligibility exposureRuntime::exposureEligibleModes(
    std::string_view selectedExitNodeID) const {
  const exposureLockdown l = lockdown_();
  if (l.supported) {
    Eligibility e{{std::string(kNormal), std::string(kBlock)}, ""};
    if (!base::TrimSpace(selectedExitNodeID).empty()) e.modes.emplace_back(kStrict);
    return e;
  }
  std::string reason = Trimmed(l.reason);
  return {{std::string(kNormal)}, reason.empty() ? "security firewall profile required" : reason};
}

// Records a failed attempt and returns the same error, so callers can return its result directly.
// `applied` is the mode still in force, not the one asked for. applied_script_ is left alone, but
// the "failed" state stops activeScriptMatches from matching, so the next attempt goes through nft
// again even with an identical table.
Result<void> exposureRuntime::recordFailure(const Error& e, std::string_view reason,
                                            std::string_view mode, std::string_view applied,
                                            std::string_view sel, const Eligibility& el) {
  PeerExposureStatus s;
  s.State = "failed";
  s.DesiredMode = std::string(mode);
  s.AppliedMode = ModeOrNormal(applied);
  s.Reason = std::string(reason);
  s.EligibleModes = el.modes;
  s.MeshInterface = mesh_iface_;
  s.StrictExitNodeID = std::string(sel);
  s.UpdatedAt = clock_();
  setStatus(std::move(s));
  return std::unexpected(e);
}

// True when the wanted table is already recorded as installed, which lets ApplyConfig skip nft.
// The state must be "active": after a failed, pending or ineligible status the table is installed
// again. Exit node ids are compared trimmed because a fresh install stores the id as given while
// refreshActiveStatus stores it trimmed.
bool exposureRuntime::activeScriptMatches(std::string_view mode, std::string_view pub,
                                          std::string_view mesh, std::string_view sel,
                                          const std::string& script) const {
  std::lock_guard lock(mu_);
  return status_.State == "active" && ModeOrNormal(status_.DesiredMode) == mode &&
         ModeOrNormal(status_.AppliedMode) == mode && status_.PublicInterface == pub &&
         status_.MeshInterface == mesh &&
         base::TrimSpace(status_.StrictExitNodeID) == base::TrimSpace(sel) &&
         applied_script_ == script;
}

void exposureRuntime::refreshActiveStatus(std::string_view mode, std::string_view pub,
                                          std::string_view mesh, std::string_view sel,
                                          const Eligibility& el) {
  std::lock_guard lock(mu_);
  const auto now = clock_();
  status_.State = "active";
  status_.DesiredMode = status_.AppliedMode = std::string(mode);
  status_.Reason.clear();
  status_.EligibleModes = el.modes;
  status_.PublicInterface = std::string(pub);
  status_.MeshInterface = std::string(mesh);
  status_.StrictExitNodeID = Trimmed(sel);
  // The earlier apply time is kept because nothing was installed now; UpdatedAt alone shows that
  // the mode was confirmed again.
  if (status_.AppliedAt == base::ZeroTime) status_.AppliedAt = now;
  status_.UpdatedAt = now;
}

// With -c nft checks the script, read from standard input, without changing the ruleset, so a bad
// script is reported before the install is tried.
Result<void> exposureRuntime::checkNFTScript(std::stop_token stop, base::CommandRunner& runner,
                                             const std::string& script) {
  const std::vector<std::string> args{"-c", "-f", "-"};
  auto r = runner.Run(stop, "nft", script, args);
  if (!r.status) return fail("validate exposure nft rules: " + FailureText(r));
  return {};
}

// Can be repeated: deleting a table that doesn't exist succeeds.
Result<void> exposureRuntime::deleteTable(std::stop_token stop, base::CommandRunner& runner) {
  const std::vector<std::string> args{"delete", "table", "inet", std::string(kExposureTable)};
  auto r = runner.Run(stop, "nft", std::nullopt, args);
  if (r.status) return {};
  const std::string text = FailureText(r);
  if (nftTableMissing(text)) return {};
  return fail("delete exposure nft table: " + text);
}

Result<std::string> exposureRuntime::detectDefaultIPv4Interface(std::stop_token stop,
                                                                base::CommandRunner& runner) {
  const std::vector<std::string> args{"-o", "-4", "route", "show", "default"};
  auto r = runner.Run(stop, "ip", std::nullopt, args);
  if (!r.status) return fail("ip route default: " + FailureText(r));
  // ip also succeeds when there is no default route; its empty output then becomes an error in the
  // parser.
  return parseDefaultRouteInterface(r.out);
}

// Moves the host to the desired mode: check eligibility, settle the interface names, gather the
// survival addresses, render the table, then compare, validate and install it. No value means no
// change, and not even the status is touched. A value that has no normalised form counts as normal
// and so leads to the table's removal. The status is written after nft has answered, so the
// applied mode changes only on success.
Result<void> exposureRuntime::ApplyConfig(std::stop_token stop,
                                          const std::optional<std::string>& desired,
                                          std::string_view sel) {
  if (!desired) return {};
  const std::string mode = ModeOrNormal(*desired);
  const Eligibility el = exposureEligibleModes(sel);
  if (std::find(el.modes.begin(), el.modes.end(), mode) == el.modes.end()) {
    std::string reason = el.reason;
    // With a supported host, strict mode and a blank exit node, the eligible modes are normal and
    // block and el.reason is empty, so the cause is named here.
    if (reason.empty() && mode == kStrict)
      reason = "strict mesh-only requires a selected exit node";
    PeerExposureStatus s;
    s.State = "ineligible";
    s.DesiredMode = mode;
    // Refusing a mode removes nothing: the earlier table stays, and the status goes on naming its
    // mode as applied.
    s.AppliedMode = currentAppliedMode();
    s.Reason = reason;
    s.EligibleModes = el.modes;
    s.MeshInterface = mesh_iface_;
    s.StrictExitNodeID = std::string(sel);
    s.UpdatedAt = clock_();
    setStatus(std::move(s));
    return fail(fmt::format("exposure mode {} is not eligible: {}", base::GoQuote(mode), reason));
  }
  const std::shared_ptr<base::CommandRunner> runner = commandRunner();

  if (mode == kNormal) {
    const std::string applied = currentAppliedMode();
    // The delete runs even when normal is already recorded, which also clears a table left by an
    // earlier process. Its failure is an error only if another mode is recorded as applied;
    // otherwise a host without nft could never be set to normal.
    if (auto r = deleteTable(stop, *runner); !r && applied != kNormal)
      return recordFailure(r.error(), r.error().message(), mode, applied, sel, el);
    PeerExposureStatus s;
    s.State = s.DesiredMode = s.AppliedMode = std::string(kNormal);
    s.EligibleModes = el.modes;
    s.MeshInterface = mesh_iface_;
    s.StrictExitNodeID = std::string(sel);
    s.AppliedAt = s.UpdatedAt = clock_();
    // Status and script change under one lock, so activeScriptMatches never sees the one without
    // the other. This is why setStatus isn't used here or after an install.
    std::lock_guard lock(mu_);
    status_ = std::move(s);
    applied_script_.clear();
    return {};
  }

  // A configured interface takes precedence; the default route is looked up only when none is set,
  // and again on each call, so a moved route yields a different table.
  std::string pub = Trimmed(cfg_.Interface);
  if (pub.empty()) {
    auto detected = detectDefaultIPv4Interface(stop, *runner);
    if (!detected) {
      return recordFailure(detected.error(),
                           "detect public interface: " + detected.error().message(), mode,
                           currentAppliedMode(), sel, el);
    }
    pub = std::move(*detected);
  }
  const std::string mesh = mesh_iface_;
  // Both names become part of the nft script text, so they are checked before the script is
  // rendered, whether they were configured or detected.
  for (const std::string& name : {pub, mesh}) {
    if (!validInterfaceName(name)) {
      const Error e(fmt::format("exposure interface name {} is not valid", base::GoQuote(name)));
      return recordFailure(e, e.message(), mode, currentAppliedMode(), sel, el);
    }
  }
  // Gathered afresh on each call. If an address has changed, the rendered table differs from
  // applied_script_ and is installed again, although mode and interfaces are the same.
  const survivalAddresses survival = exposureSurvivalIPs(stop, cfg_, sources_, *resolver_);
  const std::string table = exposureNftScript(mode, pub, mesh, survival.ipv4, survival.ipv6);
  if (activeScriptMatches(mode, pub, mesh, sel, table)) {
    refreshActiveStatus(mode, pub, mesh, sel, el);
    return {};
  }
  // The replacing script wraps the table and is what nft receives; the comparison above and
  // applied_script_ use the bare table. Keep both on the same form, or every call would reinstall.
  const std::string script = exposureReplaceScript(table);
  if (auto r = checkNFTScript(stop, *runner, script); !r)
    return recordFailure(r.error(), r.error().message(), mode, currentAppliedMode(), sel, el);
  const std::vector<std::string> args{"-f", "-"};
  auto r = runner->Run(stop, "nft", script, args);
  if (!r.status) {
    // One transaction: the table before it is still the one in force.
    const std::string text = FailureText(r);
    return recordFailure(Error("apply exposure nft rules: " + text), text, mode,
                         currentAppliedMode(), sel, el);
  }
  PeerExposureStatus s;
  s.State = "active";
  s.DesiredMode = s.AppliedMode = mode;
  s.EligibleModes = el.modes;
  s.PublicInterface = pub;
  s.MeshInterface = mesh;
  s.StrictExitNodeID = std::string(sel);
  s.AppliedAt = s.UpdatedAt = clock_();
  std::lock_guard lock(mu_);
  status_ = std::move(s);
  applied_script_ = table;
  return {};
}

// Announces a mode that is still to be applied. It edits the status in place, so the applied mode,
// public interface and apply time of the table in force survive. Eligibility is worked out before
// locking, so the host probes don't hold up other users of mu_.
void exposureRuntime::MarkPending(std::string_view mode, std::string_view sel,
                                  std::string_view reason) {
  const Eligibility el = exposureEligibleModes(sel);
  std::lock_guard lock(mu_);
  status_.State = "pending";
  status_.DesiredMode = ModeOrNormal(mode);
  status_.AppliedMode = ModeOrNormal(status_.AppliedMode);
  status_.Reason = Trimmed(reason);
  status_.EligibleModes = el.modes;
  if (status_.MeshInterface.empty()) status_.MeshInterface = mesh_iface_;
  status_.StrictExitNodeID = Trimmed(sel);
  status_.UpdatedAt = clock_();
}

// Eligible modes are worked out anew for each call, so the answer follows the host's present state
// rather than the last apply. A blank exit node falls back to the recorded one; without that,
// strict would vanish from the list while it is in force. The lock is released during the probes,
// and the result is a copy.
PeerExposureStatus exposureRuntime::Status(std::string_view selectedExitNodeID) const {
  std::string sel = Trimmed(selectedExitNodeID);
  if (sel.empty()) {
    std::lock_guard lock(mu_);
    sel = status_.StrictExitNodeID;
  }
  const Eligibility el = exposureEligibleModes(sel);
  PeerExposureStatus s;
  {
    std::lock_guard lock(mu_);
    s = status_;
  }
  s.EligibleModes = el.modes;
  if (s.State.empty()) s.State = std::string(kNormal);
  if (s.DesiredMode.empty()) s.DesiredMode = std::string(kNormal);
  if (s.AppliedMode.empty()) s.AppliedMode = std::string(kNormal);
  if (s.MeshInterface.empty()) s.MeshInterface = mesh_iface_;
  if (s.State == "ineligible" && s.Reason.empty()) s.Reason = el.reason;
  return s;
}

control::RawJson exposureRuntime::ExposureStatus(std::string_view selectedExitNodeID) const {
  return control::RawJson{ToJson(Status(selectedExitNodeID))};
}

Result<void> exposureRuntime::ApplyExposure(std::stop_token stop,
                                            const control::PeerExposureAgentConfig& config,
                                            std::string_view selectedExitNodeID) {
  return ApplyConfig(stop, config.mode, selectedExitNodeID);
}

// Empty optional fields are left out altogether, while the modes, the state and both times are
// written in every case, so a reader must expect missing keys but no empty strings for the
// optional ones.
std::string ToJson(const PeerExposureStatus& s) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("desired_mode").String(s.DesiredMode);
  w.Key("applied_mode").String(s.AppliedMode);
  w.Key("state").String(s.State);
  if (!s.Reason.empty()) w.Key("reason").String(s.Reason);
  if (!s.EligibleModes.empty()) {
    w.Key("eligible_modes").BeginArray();
    for (const auto& m : s.EligibleModes) w.String(m);
    w.EndArray();
  }
  if (!s.PublicInterface.empty()) w.Key("public_interface").String(s.PublicInterface);
  if (!s.MeshInterface.empty()) w.Key("mesh_interface").String(s.MeshInterface);
  if (!s.StrictExitNodeID.empty()) w.Key("strict_exit_node_id").String(s.StrictExitNodeID);
  w.Key("applied_at").Time(s.AppliedAt);
  w.Key("updated_at").Time(s.UpdatedAt);
  w.EndObject();
  return w.Take();
}

}  // namespace tavelo::access
