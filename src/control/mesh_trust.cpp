// Everything done inside a user's home (the NSS database, Firefox's user.js) runs with that
// user's credentials: root never follows a link a user planted there.
#include "control/mesh_trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/atomic_file.h"
#include "base/crypto/crypto.h"
#include "base/crypto/x509_cert.h"
#include "base/file.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace tavelo::control {

namespace {

// NSS nicknames for certificates after the first of a bundle: "Tavelo Mesh CA 2", ...
constexpr int kMaxNicknames = 32;

// No value keeps an unreadable file apart from an empty one.
std::optional<std::string> ReadWhole(const std::filesystem::path& path) {
  auto content = base::ReadFile(path);
  if (!content) return std::nullopt;
  return std::move(*content);
}

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// The whole trimmed text must be one number that fits 32 bits: "1000" passes, while "", "1000x"
// and "4294967296" give none.
std::optional<uint32_t> ParseId(std::string_view s) {
  s = base::TrimSpace(s);
  uint32_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Takes the third and fourth passwd fields. Without both ids there is nobody to switch to, and the
// installers skip the user.
std::optional<std::pair<uid_t, gid_t>> PasswdIds(const std::vector<std::string_view>& f) {
  if (f.size() < 4) return std::nullopt;
  auto uid = ParseId(f[2]);
  auto gid = ParseId(f[3]);
  if (!uid || !gid) return std::nullopt;
  return std::make_pair(static_cast<uid_t>(*uid), static_cast<gid_t>(*gid));
}

// Index 0 gives the bare nickname and index 1 the one ending in " 2", so the number counts
// certificates from one.
std::string Nickname(size_t index) {
  return index == 0 ? std::string(kMeshCANickname)
                    : std::string(kMeshCANickname) + " " + std::to_string(index + 1);
}

// Host tools' output is capped: a broken tool must not fill the agent's memory.
constexpr size_t kToolOutputCap = 64 * 1024;

// A timeout is named first, since partial output would hide it. The status message serves only
// when the tool printed nothing.
std::string ProgramOutput(const base::ProcessResult& r) {
  if (!r.status && r.status.error().is(base::kProcessTimedOut)) return "timed out";
  if (!r.status && r.out.empty()) return r.status.error().message();
  return Trimmed(r.out);
}

}  // namespace

void logTrustSkip(base::StructuredLogger* logger, std::string_view user, std::string_view layer,
                  std::string_view reason) {
  if (logger == nullptr) return;
  logger->Info("mesh_ca_trust_skipped", {{"user", user}, {"layer", layer}, {"reason", reason}});
}

// " alice, ,bob" gives "alice" and "bob"; order and duplicates are kept.
std::vector<std::string> parseTrustUserAllowlist(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view piece : base::Split(text, ',')) {
    piece = base::TrimSpace(piece);
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

bool isLoginShell(std::string_view shell) {
  shell = base::TrimSpace(shell);
  if (shell.empty()) return false;
  const size_t slash = shell.rfind('/');
  // Only the last path part counts, so "/usr/sbin/nologin" and "/sbin/nologin" are both refused,
  // and "/bin/" leaves an empty name, which is refused too.
  const std::string_view base = slash == std::string_view::npos ? shell : shell.substr(slash + 1);
  return !(base.empty() || base == "false" || base == "nologin" || base == "halt" ||
           base == "sync" || base == "shutdown");
}

// The automatic choice of users: complete passwd lines with a uid of 1000 or more, a login shell
// and an existing home other than "/".
std::vector<trustUser> filterPasswdUsers(std::string_view content) {
  std::vector<trustUser> out;
  for (std::string_view line : base::Split(content, '\n')) {
    const auto f = base::Split(line, ':');
    if (f.size() != 7) continue;
    const std::string_view uid_text = base::TrimSpace(f[2]);
    // After this check a failed parse can only mean a number too wide, which the next test relies
    // on.
    if (!base::IsASCIIDigits(uid_text)) continue;
    const auto uid = ParseId(uid_text);
    if (uid && *uid < 1000) continue;  // a number too wide for 32 bits is still >= 1000
    if (!isLoginShell(f[6])) continue;
    const std::string home = Trimmed(f[5]);
    if (home.empty() || home == "/") continue;
    std::error_code ec;
    if (!std::filesystem::is_directory(home, ec)) continue;
    // A user whose ids do not parse is still listed, so that the installers log why it was
    // skipped.
    out.push_back({std::string(f[0]), home, PasswdIds(f)});
  }
  return out;
}

MeshTrust::MeshTrust(TrustStoreLocations locations)
    : loc_([&] {
        // An empty TMPDIR counts as unset. The folder is settled once here, so later changes of
        // the environment have no effect.
        if (locations.temp_dir.empty()) {
          const char* tmp = std::getenv("TMPDIR");
          locations.temp_dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
        }
        return std::move(locations);
      }()) {}

// A non-empty allowlist replaces the automatic choice: its users come in list order and need not
// pass the uid, shell or home checks. Names not in the passwd file are dropped silently.
std::vector<trustUser> MeshTrust::eligibleTrustUsers(const core::Config& cfg) const {
  const std::vector<std::string> allow = parseTrustUserAllowlist(cfg.TrustMeshCAUsers);
  const std::string content = ReadWhole(loc_.passwd_file).value_or("");
  if (allow.empty()) return filterPasswdUsers(content);
  std::vector<trustUser> out;
  const auto lines = base::Split(content, '\n');
  for (const std::string& name : allow) {
    for (std::string_view line : lines) {
      const auto f = base::Split(line, ':');
      // Six fields reach the home folder, the last one needed here; the shell is not looked at.
      if (f.size() < 6 || f[0] != name) continue;
      out.push_back({name, Trimmed(f[5]), PasswdIds(f)});
      break;
    }
  }
  return out;
}

// Writes the bundle if it differs, then runs the host's update tool. The pair holds success and
// the reason for a failure, which is empty on success; the caller reads that reason to decide on a
// retry.
std::pair<bool, std::string> MeshTrust::installMeshCAOSBundle(std::string_view pem,
                                                              base::StructuredLogger*,
                                                              std::stop_token stop) {
  const std::filesystem::path file = loc_.os_bundle_dir / kMeshCABundleFile;
  // An unreadable or missing file holds no value and so never equals `pem`.
  const bool matches = ReadWhole(file) == pem;
  {
    std::lock_guard lock(state_mu_);
    // A file that matches counts only once the tool has run on it: a failed run is retried.
    if (matches && osBundleApplied) return {true, ""};
    // Cleared before the write, so a failure at any later step leaves the flag down and the next
    // call runs the tool again even though the file then matches.
    if (!matches) osBundleApplied = false;
  }
  if (!matches) {
    std::error_code ec;
    // True only when a folder was made, so the mode of an existing one is left alone. The explicit
    // mode overrides the process's umask.
    if (std::filesystem::create_directories(loc_.os_bundle_dir, ec)) {
      std::filesystem::permissions(loc_.os_bundle_dir, std::filesystem::perms(0755), ec);
    }
    if (ec) return {false, "os bundle dir: " + ec.message()};
    if (auto w = base::WriteFileAtomic(file, pem); !w) {
      return {false, "os bundle write: " + w.error().message()};
    }
    // Lets every user's programs read the bundle, whatever mode the atomic write gave the file.
    std::filesystem::permissions(file, std::filesystem::perms(0644), ec);
    if (ec) return {false, "os bundle write: " + ec.message()};
  }
  // Looked up after the write: if the tool is missing, the bundle is already in place and a later
  // call only has to run the tool.
  if (!base::FindProgram("update-ca-certificates", loc_.search_path))
    return {false, "update-ca-certificates not found"};
  base::ProcessSpec run;
  run.program = "update-ca-certificates";
  run.args = loc_.update_ca_args;
  run.env = std::vector<std::string>{"PATH=" + loc_.search_path};
  run.deadline = loc_.update_ca_deadline;
  run.merge_output = true;
  run.output_cap = kToolOutputCap;
  const auto r = base::RunProcess(stop, run);
  if (!r.status) return {false, "update-ca-certificates: " + ProgramOutput(r)};
  // The lock is taken again only now, so it is not held while the tool runs.
  std::lock_guard lock(state_mu_);
  osBundleApplied = true;
  return {true, ""};
}

// Brings the user's NSS database in line with `pem`: creates it if absent, replaces certificates
// that differ, then removes surplus nicknames. The first failure that matters is logged and ends
// the work for this user; steps already done stay, and a later run skips the certificates that
// match.
bool MeshTrust::installMeshCAChromeUser(std::string_view pem, const trustUser& user,
                                        base::StructuredLogger* logger, std::stop_token stop) {
  if (!base::FindProgram("certutil", loc_.search_path)) {
    logTrustSkip(logger, user.username, "chrome", "certutil not found");
    return false;
  }
  if (!user.ids) {
    logTrustSkip(logger, user.username, "chrome", "user ids unreadable");
    return false;
  }
  const base::UserIds ids{user.username, user.ids->first, user.ids->second};
  const std::string db_dir = (std::filesystem::path(user.home) / ".pki" / "nssdb").string();
  const std::vector<std::string> env = {"HOME=" + user.home, "USER=" + user.username,
                                        "LOGNAME=" + user.username, "PATH=" + loc_.search_path};
  // Each certutil call goes through here, so all of them share the database, the user's
  // credentials, the small environment and the deadline.
  const auto certutil_run = [&](std::vector<std::string> args, int stdin_fd = -1) {
    base::ProcessSpec run;
    run.program = "certutil";
    run.args = {"-d", "sql:" + db_dir};
    run.args.insert(run.args.end(), args.begin(), args.end());
    run.env = env;
    run.user = ids;
    run.stdin_fd = stdin_fd;
    run.deadline = loc_.certutil_deadline;
    run.merge_output = true;
    run.output_cap = kToolOutputCap;
    return base::RunProcess(stop, run);
  };

  bool exists = false;
  // Even this look at the folder is made as the user, because the path lies in the user's home.
  if (auto r = base::RunAsUser(ids,
                               [&] {
                                 struct stat st;
                                 exists = ::stat(db_dir.c_str(), &st) == 0;
                               });
      !r) {
    logTrustSkip(logger, user.username, "chrome", r.error().message());
    return false;
  }
  if (!exists) {
    // The empty password lets the later calls run without a prompt, which nobody would answer.
    auto r = certutil_run({"-N", "--empty-password"});
    if (!r.status) {
      logTrustSkip(logger, user.username, "chrome", "nssdb init: " + ProgramOutput(r));
      return false;
    }
  }

  // One nickname per certificate: NSS keeps a single certificate under a nickname.
  const std::vector<base::X509Certificate> certs = base::ParsePemCertificatesLenient(pem);
  for (size_t i = 0; i < certs.size(); ++i) {
    const std::string nick = Nickname(i);
    // The listing is parsed back and compared by DER bytes, so differences in PEM layout do not
    // matter. A match is left alone; anything else under the nickname is deleted before the new
    // certificate is added.
    if (auto listed = certutil_run({"-L", "-n", nick, "-a"}); listed.status) {
      const auto held = base::ParsePemCertificatesLenient(listed.out);
      if (held.size() == 1 && held[0].der() == certs[i].der()) continue;
      (void)certutil_run({"-D", "-n", nick});
    }
    std::string tmpl = (loc_.temp_dir / "tavelo-mesh-ca-XXXXXX.pem").string();
    // The 4 is the length of ".pem", which must follow the six X characters that get replaced.
    base::UniqueFd tmp(::mkostemps(tmpl.data(), 4, O_CLOEXEC));
    if (!tmp.valid()) {
      logTrustSkip(logger, user.username, "chrome",
                   std::string("temp file: ") + std::strerror(errno));
      return false;
    }
    // The open descriptor becomes certutil's input, so the file can go at once and stays
    // private to the agent even though certutil runs as the user.
    ::unlink(tmpl.c_str());
    const std::string text = certs[i].ToPem();
    // Writing leaves the offset at the end, so it has to go back to 0 or certutil would read empty
    // input.
    if (::write(tmp.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::lseek(tmp.get(), 0, SEEK_SET) != 0) {
      logTrustSkip(logger, user.username, "chrome",
                   std::string("temp file: ") + std::strerror(errno));
      return false;
    }
    // "C,," trusts the certificate as an issuer of TLS server certificates and gives it no trust
    // for mail or code signing.
    auto added = certutil_run({"-A", "-n", nick, "-t", "C,,", "-a"}, tmp.get());
    if (!added.status) {
      logTrustSkip(logger, user.username, "chrome", "certutil -A: " + ProgramOutput(added));
      return false;
    }
  }
  // Nicknames left over from a bundle that had more certificates.
  for (size_t i = certs.size(); i < kMaxNicknames; ++i) {
    // With two certificates the search starts at the nickname ending in " 3". Nicknames are handed
    // out without gaps, so the first one not found ends it.
    auto listed = certutil_run({"-L", "-n", Nickname(i)});
    if (!listed.status) break;
    (void)certutil_run({"-D", "-n", Nickname(i)});
  }
  return true;
}

// Does not add the certificate to Firefox itself: it switches on the preference that makes Firefox
// use the system's roots, so it depends on the OS bundle. True means at least one profile has the
// preference.
bool MeshTrust::installMeshCAFirefoxProfiles(const trustUser& user,
                                             base::StructuredLogger* logger) {
  if (!user.ids) {
    logTrustSkip(logger, user.username, "firefox", "user ids unreadable");
    return false;
  }
  const base::UserIds ids{user.username, user.ids->first, user.ids->second};
  const std::filesystem::path home(user.home);
  const std::filesystem::path roots[] = {
      home / ".mozilla" / "firefox", home / "snap" / "firefox" / "common" / ".mozilla" / "firefox"};
  const std::string pref_line =
      "user_pref(\"" + std::string(kFirefoxEnterpriseRoots) + "\", true);\n";
  int done = 0;
  std::vector<std::string> failures;
  auto switched = base::RunAsUser(ids, [&] {
    for (const auto& root : roots) {
      std::error_code ec;
      std::vector<std::string> profiles;
      // A missing root sets `ec` and the loop does not start, so a host with only one of the two
      // Firefox layouts is no error.
      for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end;
           it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // symlink_status: a link to a profile is not a profile.
        if (it->symlink_status(ec).type() == std::filesystem::file_type::directory &&
            name.find(".default") != std::string::npos) {
          profiles.push_back(name);
        }
      }
      std::sort(profiles.begin(), profiles.end());
      for (const std::string& name : profiles) {
        const auto path = root / name / "user.js";
        const std::string old = ReadWhole(path).value_or("");
        // Any mention of the preference counts as done, whatever its value: a user's own setting
        // stands, and repeated runs do not add the line again.
        if (old.find(kFirefoxEnterpriseRoots) != std::string::npos) {
          ++done;
          continue;
        }
        // Appending leaves the old preferences in place even if the write is cut short.
        const std::string add = (!old.empty() && old.back() != '\n' ? "\n" : "") + pref_line;
        // O_NOFOLLOW refuses a user.js that is itself a link, and O_CREAT covers profiles that
        // have none yet.
        base::UniqueFd fd(
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd.valid() ||
            ::write(fd.get(), add.data(), add.size()) != static_cast<ssize_t>(add.size())) {
          failures.push_back(name + ": " + std::strerror(errno));
          continue;
        }
        ++done;
      }
    }
  });
  if (!switched) {
    logTrustSkip(logger, user.username, "firefox", switched.error().message());
    return false;
  }
  // Failures are only collected during the switched work and logged here, after it has ended.
  for (const std::string& f : failures) logTrustSkip(logger, user.username, "firefox", f);
  if (done == 0) {
    logTrustSkip(logger, user.username, "firefox", "no profiles found");
    return false;
  }
  return true;
}

// The entry point, meant to be called repeatedly: most calls end after hashing the file. New
// content, or a due retry, runs the OS bundle first and then each user's browsers.
void MeshTrust::ensureMeshCATrust(const core::Config& cfg, base::StructuredLogger* logger,
                                  std::stop_token stop) {
  if (!cfg.TrustMeshCA) return;
  const std::string path = Trimmed(cfg.MeshCACert);
  if (path.empty()) return;
  const auto bytes = ReadWhole(path);
  if (!bytes) return;
  const std::string hash = base::Sha256Hex(base::AsBytes(*bytes));
  bool changed, retry;
  {
    std::lock_guard lock(state_mu_);
    changed = hash != lastHash;
    // Recorded before the installation, so a failed run is not seen as a change again;
    // `needsRetry` brings it back instead.
    if (changed) lastHash = hash;
    ++ticks;
    // A retry waits for a multiple of ten: after an incomplete run at tick 13, unchanged content
    // is tried again at tick 20. Calls that return before the lock do not count.
    retry = !changed && needsRetry && ticks % 10 == 0;
    if (changed) needsRetry = false;
  }
  if (!changed && !retry) return;

  // Only CA certificates go into trust stores; anything else in the file is left out.
  std::string pem;
  // `pem` is rebuilt from the parsed certificates, so comments, keys or other text in the file do
  // not reach the trust stores.
  for (const auto& cert : base::ParsePemCertificatesLenient(*bytes)) {
    const std::string digest = base::Sha256Hex(cert.der());
    if (!cert.is_ca()) {
      if (logger != nullptr) logger->Warn("mesh_ca_not_a_ca", {{"sha256", digest}});
      continue;
    }
    if (logger != nullptr) logger->Info("mesh_ca_certificate", {{"sha256", digest}});
    pem += cert.ToPem();
  }

  bool skipped = false;
  // This reason stands when no CA certificate was found; it then also serves as the skip reason
  // for each user's Chrome.
  std::pair<bool, std::string> os{false, "no CA certificate in the mesh CA file"};
  if (!pem.empty()) os = installMeshCAOSBundle(pem, logger, stop);
  skipped = !os.second.empty();

  const std::vector<trustUser> users = eligibleTrustUsers(cfg);
  for (const trustUser& u : users) {
    bool chrome = false;
    // Checked before each user, so a shutdown does not have to wait for the remaining homes.
    if (stop.stop_requested()) break;
    if (pem.empty()) {
      logTrustSkip(logger, u.username, "chrome", os.second);
    } else {
      chrome = installMeshCAChromeUser(pem, u, logger, stop);
    }
    const bool firefox = installMeshCAFirefoxProfiles(u, logger);
    skipped = skipped || !chrome || !firefox;
  }
  // A stop counts as incomplete too, since users after the break were not handled.
  if (skipped || stop.stop_requested()) {
    std::lock_guard lock(state_mu_);
    needsRetry = true;
  }
  if (logger != nullptr) {
    // Logged after incomplete runs as well; "skipped" carries only the OS bundle's reason, and
    // "users" counts the chosen users, not the successful ones.
    logger->Info("mesh_ca_trust_applied",
                 {{"os_bundle", os.first}, {"skipped", os.second}, {"users", users.size()}});
  }
}

}  // namespace tavelo::control
