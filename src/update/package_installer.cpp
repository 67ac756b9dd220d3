/*
 * Replaces the agent's installed package with a staged one, and puts the earlier version back on
 * demand. An apply checks the staged file, makes sure a package of the running version is at hand,
 * records both versions in the state file and then runs dpkg. A rollback reads the old version
 * from that record and reinstalls it from a cached package or through apt-get. The record is
 * written before dpkg starts because the installation can end this process. Where systemd is
 * available the package manager runs in a transient unit, otherwise as a direct child.
 */
#include "update/package_installer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/json/json_writer.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "update/repo_manifest.h"
#include "update/version_rules.h"

namespace tavelo::update {

namespace {

bool Exists(const std::filesystem::path& p) {
  std::error_code ec;
  // With an error_code this overload does not throw, so a path that cannot be examined counts as
  // absent.
  return std::filesystem::exists(p, ec);
}

// Sleeps for `d` unless `stop` comes first; false when stopped.
bool SleepFor(std::stop_token stop, std::chrono::seconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is constantly false, so the wait ends only by timeout or stop, and the stop
  // token tells the two apart.
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

std::string DurationText(std::chrono::seconds d) {
  if (d.count() < 60) return fmt::format("{}s", d.count());
  // From one minute up both parts are printed: 90 s gives "1m30s" and 120 s gives "2m0s".
  return fmt::format("{}m{}s", d.count() / 60, d.count() % 60);
}

// "Field: value" lines as dpkg-deb -f prints them.
std::string ControlField(std::string_view text, std::string_view field) {
  for (auto line : base::Split(text, '\n')) {
    // Only the first colon separates name from value, so a version with an epoch stays whole:
    // "Version: 1:2.0" yields "1:2.0".
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (base::TrimSpace(line.substr(0, colon)) == field)
      return std::string(base::TrimSpace(line.substr(colon + 1)));
  }
  return "";
}

}  // namespace

PackageInstaller::PackageInstaller(PackageHostPaths paths, HostCommands& commands,
                                   const UpdateStateFile& state, std::string running_version,
                                   Clock now)
    : paths_(std::move(paths)),
      commands_(commands),
      state_(state),
      running_version_(std::move(running_version)),
      now_(std::move(now)) {}

std::filesystem::path PackageInstaller::stagedPath() const {
  return paths_.update_dir / "tavelo-agent.new.deb";
}

std::filesystem::path PackageInstaller::snapshotPath() const {
  return paths_.update_dir / "tavelo-agent.prev.deb";
}

// Both paths must exist: a host with the program but without the running marker takes the direct
// route. The answer is looked up afresh on each call.
bool PackageInstaller::systemdRunning() const {
  return Exists(paths_.systemd_running) && Exists(paths_.systemd_run);
}

bool PackageInstaller::dpkgLockHeld() const {
  for (const auto& lock_file : paths_.lock_files) {
    base::UniqueFd fd(::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) continue;
    // dpkg and apt hold fcntl write locks; F_GETLK asks without taking one, which also works
    // on a read-only descriptor (a write-lock attempt there would always fail).
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // A query that fails counts as a held lock, which puts the apply off instead of risking a
    // clash with another package manager.
    if (::fcntl(fd.get(), F_GETLK, &fl) != 0) return true;
    return fl.l_type != F_UNLCK;
  }
  return false;
}

// Reads the control fields out of the package itself, so the file's name plays no part. The
// version must match as exact text, and an empty `arch` leaves the architecture unchecked.
Result<void> PackageInstaller::checkPackageFile(std::stop_token stop,
                                                const std::filesystem::path& deb,
                                                std::string_view version, std::string_view arch) {
  auto out = commands_.Capture(stop, "dpkg-deb",
                               {"-f", deb.string(), "Package", "Version", "Architecture"});
  if (!out) return fail(out.error(), fmt::format("dpkg-deb -f {}", deb.string()));
  std::string pkg = ControlField(*out, "Package");
  std::string ver = ControlField(*out, "Version");
  std::string got_arch = ControlField(*out, "Architecture");
  if (pkg != kPackageName || ver != version || (!arch.empty() && got_arch != arch)) {
    return fail(fmt::format("package {} is {} {} {}, want {} {} {}", deb.string(), pkg, ver,
                            got_arch, kPackageName, version, arch.empty() ? "(any)" : arch));
  }
  return {};
}

// Failure here is only logged and the apply goes on, since the package for the version being left
// was secured earlier. `cache_dirs` must not be empty, because its last entry is the folder
// written to.
void PackageInstaller::keepAsRollbackArtifact(const std::filesystem::path& staged,
                                              std::string_view target_version,
                                              std::string_view from_version,
                                              base::StructuredLogger* log) {
  // The next update needs a package for the version installed now, and nothing else keeps
  // one: the staged file is replaced by the next download. Written before dpkg runs, since the
  // package's scripts may end this process.
  const auto& dir = paths_.cache_dirs.back();
  const auto dst = dir / PackageFileName(target_version);
  const auto tmp = dir / (PackageFileName(target_version) + ".tmp");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  Result<void> r =
      ec ? fail(fmt::format("create {}: {}", dir.string(), ec.message())) : copyFile(staged, tmp);
  if (r) {
    // Copying to a temporary name in the same folder and then renaming means the final name
    // appears only once the copy is complete; findCachedDEB never meets a half-written file under
    // it.
    std::filesystem::rename(tmp, dst, ec);
    if (ec) r = fail(fmt::format("rename {}: {}", tmp.string(), ec.message()));
  }
  if (!r) {
    std::filesystem::remove(tmp, ec);
    if (log)
      log->Warn("auto_update_deb_cache_failed",
                {{"version", std::string(target_version)}, {"error", r.error()}});
    return;
  }
  // Only the versions a rollback can ask for stay: the one being left and the one installed.
  const std::string keep_from = PackageFileName(from_version);
  // Paths are gathered first and removed after the loop, so the folder is not changed while it is
  // being iterated.
  std::vector<std::filesystem::path> stale;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name == dst.filename().string() || name == keep_from) continue;
    if (name.starts_with(std::string(kPackageName) + "_") && name.ends_with(".deb"))
      stale.push_back(entry.path());
  }
  for (const auto& path : stale) std::filesystem::remove(path, ec);
}

// Tries the cache folders in their configured order and the snapshot last, returning the first
// file whose control fields confirm the version. An empty result means no usable package,
// including when the check itself failed or was stopped.
std::string PackageInstaller::findCachedDEB(std::stop_token stop, std::string_view version) {
  if (version.empty()) return "";
  std::vector<std::filesystem::path> candidates;
  for (const auto& dir : paths_.cache_dirs) candidates.push_back(dir / PackageFileName(version));
  candidates.push_back(paths_.default_update_dir / "tavelo-agent.prev.deb");
  for (const auto& c : candidates) {
    if (!Exists(c)) continue;
    // A file named for the version, or the snapshot, may hold another one; only the right
    // version is a rollback artifact.
    if (checkPackageFile(stop, c, version)) return c.string();
  }
  return "";
}

// Polls dpkg's own record, since a started systemd unit says nothing about how the installation
// ended. At least one query is made whatever the limit, and a failed query just leads to another
// round.
Result<void> PackageInstaller::waitForDpkgInstalled(std::stop_token stop, std::string_view version,
                                                    std::chrono::seconds limit) {
  // A steady clock keeps the limit correct when the system time is changed during the wait.
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string last;
  for (;;) {
    auto out = commands_.Capture(stop, "dpkg-query",
                                 {"-W", "-f=${db:Status-Abbrev} ${Version}", "tavelo-agent"});
    last = out ? std::string(base::TrimSpace(*out)) : "";
    if (out) {
      auto sp = last.find(' ');
      // "ii" means wanted and fully installed, so an unpacked but unconfigured package keeps the
      // loop going. For "ii  1.4.2" the first space is at index 2, and trimming the rest gives
      // "1.4.2".
      if (sp != std::string::npos && last.substr(0, sp).starts_with("ii") &&
          base::TrimSpace(std::string_view(last).substr(sp + 1)) == version)
        return {};
    }
    // The deadline is tested after the query, so an installation that finishes during the last
    // sleep is still noticed. A stop request leaves through the same error as a timeout.
    if (std::chrono::steady_clock::now() > deadline || !SleepFor(stop, kDpkgPollInterval)) break;
  }
  base::JsonWriter q;
  return fail(fmt::format("timeout after {} waiting for tavelo-agent {} in dpkg (dpkg-query: {})",
                          DurationText(limit), version, q.String(last).Take()));
}

// Success means different things on the two routes: without systemd the command has finished, with
// systemd only systemd-run has been started. `unit` is filled in on the systemd route alone, and
// rollbackForOS relies on that to tell which route failed. `command` must hold at least the
// program name.
Result<void> PackageInstaller::Install(std::stop_token stop, const std::string& unit_prefix,
                                       const std::vector<std::string>& command,
                                       base::StructuredLogger* log, std::string* unit) {
  (void)log;
  if (!systemdRunning()) {
    std::vector<std::string> args(command.begin() + 1, command.end());
    return commands_.Run(stop, command.front(), args);
  }
  *unit = unit_prefix + newBootID(now_());
  // A transient unit lives outside the agent's own service, so dpkg survives the agent's restart.
  // "--collect" lets systemd unload the unit even after it failed, leaving no dead units behind.
  std::vector<std::string> args = {"--unit=" + *unit, "--collect"};
  args.insert(args.end(), command.begin(), command.end());
  if (auto r = commands_.Launch("systemd-run", args); !r)
    return fail(r.error(), "systemd-run start failed");
  return {};
}

// Every check that can refuse the update comes before the state file is touched, so a refused
// apply leaves no record. An error after that point may mean that dpkg has already begun its work.
Result<void> PackageInstaller::applySwapForOS(std::stop_token stop, std::string_view target_version,
                                              base::StructuredLogger* log) {
  const auto staged = stagedPath();
  if (std::error_code ec; !std::filesystem::is_regular_file(staged, ec))
    return fail(fmt::format("staged .deb not found at {}: {}", staged.string(),
                            ec ? ec.message() : "no such file"));
  // The digest proves the bytes are the manifest's; the control fields prove they are the
  // agent's package at the version that will be recorded, for this architecture.
  if (auto r = checkPackageFile(stop, staged, target_version, kDebArch); !r)
    return fail(r.error(), "refusing staged package");
  const std::string from = running_version_;
  // The lock gets its own error code, so a caller can tell a busy package manager, worth another
  // try, from a bad package.
  if (dpkgLockHeld())
    return fail("dpkg/apt lock held by another process; retry next tick", kDpkgLockHeldCode);

  bool have_snapshot = false;
  std::string found = findCachedDEB(stop, from);
  if (!found.empty()) {
    std::error_code ec;
    // The package found can be the snapshot itself. Copying it onto itself would truncate it on
    // opening and destroy the rollback package, so it is used as it stands.
    if (std::filesystem::equivalent(found, snapshotPath(), ec)) {
      have_snapshot = true;
    } else if (auto r = copyFile(found, snapshotPath()); !r) {
      if (log)
        log->Warn("auto_update_from_deb_snapshot_failed",
                  {{"from", from}, {"src", found}, {"error", r.error()}});
    } else {
      have_snapshot = true;
      if (log)
        log->Info("auto_update_from_deb_snapshot",
                  {{"from", from}, {"src", found}, {"snapshot", snapshotPath().string()}});
    }
  }
  // A failed snapshot copy is not fatal by itself, because a rollback searches the cache too. The
  // search is repeated and the apply refused only if nothing holds the running version.
  if (!have_snapshot && findCachedDEB(stop, from).empty()) {
    return fail(fmt::format(
        "refusing to apply {}: no rollback artifact available for from-version {} (snapshot "
        "missing/copy failed and no cached .deb found)",
        target_version, from));
  }
  // The record must precede dpkg: it is how a later process learns that an update was under way,
  // and where a rollback finds the version to return to. A failed write is logged and does not
  // stop the apply.
  if (auto r = state_.MarkApplied(from, target_version); !r && log)
    log->Error("auto_update_state_file_write_failed", {{"error", r.error()}});
  keepAsRollbackArtifact(staged, target_version, from, log);

  if (!systemdRunning()) {
    if (auto r = commands_.Run(stop, "dpkg", {"-i", staged.string()}); !r)
      return fail(r.error(), "dpkg -i failed");
    // dpkg has already exited here, so this wait only confirms that its database shows the target
    // version.
    if (auto r = waitForDpkgInstalled(stop, target_version, kDirectApplyTimeout); !r)
      return fail(r.error(),
                  fmt::format("dpkg -i ran but {} not visible to dpkg-query", target_version));
    if (log) log->Info("auto_update_dpkg_installed", {{"path", staged.string()}});
  } else {
    if (log) log->Info("auto_update_apply_using_systemd_run", {});
    std::string unit;
    if (auto r = Install(stop, "tavelo-agent-apply-", {"dpkg", "-i", staged.string()}, log, &unit);
        !r)
      return r;
    if (auto r = waitForDpkgInstalled(stop, target_version, paths_.systemd_apply_wait); !r) {
      Error e = r.error().wrap(fmt::format("dpkg did not report {} installed", target_version));
      // The message is kept but the code is replaced, because dpkg may still be working in its
      // unit when the wait ends. The caller can thus treat the outcome as undecided instead of
      // failed.
      return std::unexpected(Error(e.message(), kApplyPendingCode));
    }
    if (log)
      log->Info("auto_update_dpkg_installed",
                {{"path", staged.string()}, {"transient_unit", unit + ".service"}});
  }
  if (log)
    log->Info("auto_update_apply_swap_complete",
              {{"detail",
                "dpkg launched in transient service; postinst will restart agent when install "
                "completes"}});
  return {};
}

// Picks the version to return to, then prefers a local package over apt-get. It does not wait for
// dpkg to report the result, so with systemd a success means the rollback was launched.
Result<void> PackageInstaller::rollbackForOS(std::stop_token stop, base::StructuredLogger* log) {
  std::string prev;
  // A state file that is absent or cannot be loaded leaves `prev` empty, which leads to the dpkg
  // status fallback below.
  if (auto loaded = state_.Load(); loaded && *loaded) prev = (*loaded)->from_version;
  // The value becomes part of a file name and of an apt-get argument, so anything unlike a release
  // version ends the rollback here, without trying the fallback.
  if (!prev.empty() && !plausibleReleaseVersion(prev)) {
    if (log)
      log->Warn("auto_update_rollback_invalid_prev_version",
                {{"prev", prev},
                 {"detail",
                  "state.json FromVersion is not a plausible release version — refusing "
                  "rollback, requiring operator action"}});
    base::JsonWriter q;
    return fail(fmt::format(
        "persisted FromVersion {} is not a plausible release version; manual intervention "
        "required",
        q.String(prev).Take()));
  }
  if (prev.empty()) {
    auto installed = previousInstalledVersionFrom(paths_.dpkg_status);
    if (!installed) return fail(installed.error(), "find previous version");
    prev = *installed;
    if (log)
      log->Warn("auto_update_rollback_state_file_missing",
                {{"detail",
                  "fell back to dpkg status (returns current version; rollback is a "
                  "no-op)"}});
    // The status file is outside input too; nothing but a release version reaches apt-get.
    if (!prev.empty() && !plausibleReleaseVersion(prev)) {
      base::JsonWriter q;
      return fail(fmt::format(
          "installed version {} is not a plausible release version; manual intervention required",
          q.String(prev).Take()));
    }
  }
  if (prev.empty()) return fail("no previous version known; manual intervention required");

  std::string deb = findCachedDEB(stop, prev);
  if (!deb.empty()) {
    if (log) log->Info("auto_update_rollback_using_cached_deb", {{"version", prev}, {"path", deb}});
    std::string unit;
    if (auto r = Install(stop, "tavelo-agent-rollback-", {"dpkg", "-i", deb}, log, &unit); !r) {
      // An empty unit name means the command ran directly and failed, so the error gains the
      // package path. Otherwise Install has already described the systemd-run failure.
      if (unit.empty()) return fail(r.error(), fmt::format("dpkg -i {} failed", deb));
      return r;
    }
    if (log) log->Info("auto_update_dpkg_rolled_back", {{"version", prev}});
  } else {
    std::string searched;
    for (const auto& dir : paths_.cache_dirs) {
      if (!searched.empty()) searched += ",";
      searched += (dir / PackageFileName(prev)).string();
    }
    if (log)
      log->Warn("auto_update_rollback_no_cached_deb",
                {{"version", prev},
                 {"apt_cache", searched},
                 {"detail",
                  "falling back to apt-get install --allow-downgrades; will fail if version not "
                  "in REPO"}});
    std::string unit;
    // apt-get with "-y" refuses to go to a lower version unless downgrades are allowed explicitly,
    // and "name=version" pins the exact release.
    std::vector<std::string> cmd = {"apt-get", "install", "-y", "--allow-downgrades",
                                    "tavelo-agent=" + prev};
    if (auto r = Install(stop, "tavelo-agent-rollback-apt-", cmd, log, &unit); !r) {
      if (unit.empty())
        return fail(r.error(),
                    fmt::format("apt-get install --allow-downgrades failed (and no cached .deb "
                                "at {})",
                                searched));
      return r;
    }
    if (log) log->Info("auto_update_apt_rolled_back", {{"version", prev}});
  }
  if (log)
    log->Info("auto_update_rollback_swap_complete",
              {{"detail",
                "dpkg launched in transient service; postinst will restart agent; new agent "
                "will clear state file on DONE"}});
  return {};
}

// Returns the version that the dpkg status file lists as installed now. An unreadable file is an
// error, while a readable one without an installed agent gives an empty string.
Result<std::string> previousInstalledVersionFrom(const std::filesystem::path& status_file) {
  std::ifstream in(status_file, std::ios::binary);
  if (!in) return fail(fmt::format("open {}: {}", status_file.string(), std::strerror(errno)));
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return fail(fmt::format("read {}", status_file.string()));
  std::string text = s.str();

  bool ours = false, installed = false;
  std::string version;
  std::string result;
  // Closes one package's stanza: its version counts only if the stanza was the agent's and marked
  // installed, and the first match is kept. The flags are then cleared so that nothing leaks into
  // the next package.
  auto end_stanza = [&] {
    if (ours && installed && !version.empty() && result.empty()) result = version;
    ours = installed = false;
    version.clear();
  };
  for (auto line : base::Split(text, '\n')) {
    if (line.empty()) {
      end_stanza();
      continue;
    }
    if (line.starts_with("Package: ")) {
      end_stanza();
      ours = line.substr(9) == kPackageName;
      continue;
    }
    if (!ours) continue;
    if (line.starts_with("Status: ")) {
      // A removed package whose configuration remains has another status, such as "deinstall ok
      // config-files", and is passed over. The version is read only after this line has matched,
      // so Status has to come before Version in the stanza.
      installed = line.substr(8) == "install ok installed";
    } else if (installed && line.starts_with("Version: ")) {
      version = std::string(line.substr(9));
    }
  }
  // The last stanza may end with the file instead of a blank line, so it is closed here.
  end_stanza();
  return result;
}

// Overwrites `dst` in place and leaves a partial file behind on error, so a caller that needs all
// or nothing must copy to a temporary name. The source's permission bits apply only when `dst` is
// newly created, and the umask still limits them.
Result<void> copyFile(const std::filesystem::path& src, const std::filesystem::path& dst) {
  base::UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return fail(fmt::format("open {}: {}", src.string(), std::strerror(errno)));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0)
    return fail(fmt::format("stat {}: {}", src.string(), std::strerror(errno)));
  base::UniqueFd out(
      ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777));
  if (!out.valid()) return fail(fmt::format("open {}: {}", dst.string(), std::strerror(errno)));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("read {}: {}", src.string(), std::strerror(errno)));
    }
    if (n == 0) break;
    // A write may accept fewer bytes than asked: if 40000 of 65536 are taken, the next round
    // writes the remaining 25536 from offset 40000.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out.get(), buf + off, size_t(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(fmt::format("write {}: {}", dst.string(), std::strerror(errno)));
      }
      off += w;
    }
  }
  // Some file systems report a failed write only on close, so the result is checked. Releasing the
  // descriptor first keeps its owner from closing it a second time.
  if (::close(out.release()) != 0)
    return fail(fmt::format("close {}: {}", dst.string(), std::strerror(errno)));
  return {};
}

// The folder is created first because statvfs fails on a missing path. Failure returns 0, which
// reads as a full disk and so keeps a free-space check from passing.
uint64_t diskFreeBytes(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return 0;
  // `f_bavail` leaves out the blocks reserved for root. Widening before the multiplication avoids
  // overflow where the fields are 32 bits wide: 262144 blocks of 4096 bytes make 1073741824,
  // exactly 1 GiB.
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

}  // namespace tavelo::update
