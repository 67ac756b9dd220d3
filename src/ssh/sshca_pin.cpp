/*
 * Keeps one small text file as the record of which SSH certificate authority this node trusts: a
 * public key line followed by a "# rotation_id:" comment. The bootstrap and the heartbeat's
 * rotation both write through writeSSHCAWithRotationID, which lays out the two lines and passes
 * them to writeSSHCAContent for checking, staging and the rename. Nothing is cached between calls,
 * so each reader opens the file again and sees the latest rename. The bootstrap leaves a file that
 * holds a key line alone; after that, applySSHCARotation compares rotation ids to decide whether
 * the key may change.
 */
#include "ssh/sshca_pin.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "base/atomic_file.h"
#include "base/file.h"
#include "base/json/gofmt.h"
#include "base/text.h"

namespace tavelo::ssh {
namespace {

// The leading "#" makes this line a comment to KeyLine, so the key and its counter share one file
// without disturbing each other.
constexpr std::string_view kRotationPrefix = "# rotation_id:";

// The first trimmed line that is not empty and not a comment.
std::optional<std::string> KeyLine(std::string_view content) {
  for (auto line : base::Split(content, '\n')) {
    auto t = base::TrimSpace(line);
    if (!t.empty() && t[0] != '#') return std::string(t);
  }
  return std::nullopt;
}

bool IsHttps(std::string_view url) {
  return base::FoldLower(base::TrimSpace(url)).starts_with("https://");
}

// Whether the pin file is there: a file without a key line pins nothing and counts as
// missing, so the bootstrap and a rotation may fill it. -1 with errno when stat fails.
int PinPresent(const std::filesystem::path& path) {
  struct stat st {};
  // ENOENT alone means missing. Any other failure, such as a parent folder that may not be
  // searched, gives -1, and the callers then give up instead of writing over a file they could not
  // see.
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : -1;
  auto content = base::ReadFileErrno(path);
  return content && KeyLine(*content) ? 1 : 0;
}

// The log event of a failed staging step of the pin file.
std::string_view StepEvent(const Error& e) {
  // A failed rename does not come here: writeSSHCAContent logs that one itself, with both paths.
  if (e.is(base::kAtomicWriteFailed)) return "sshca_bootstrap_write_error";
  if (e.is(base::kAtomicSyncFailed)) return "sshca_bootstrap_sync_error";
  if (e.is(base::kAtomicCloseFailed)) return "sshca_bootstrap_close_error";
  return "sshca_bootstrap_tmp_error";  // creating the temporary file, or setting its mode
}

}  // namespace

int64_t readSSHCARotationID(const std::filesystem::path& path) {
  auto content = base::ReadFileErrno(path);
  if (!content) return 0;
  for (auto line : base::Split(*content, '\n')) {
    auto t = base::TrimSpace(line);
    // The first line with the prefix decides; a bad number on it gives 0 even if a later line
    // holds a good one.
    if (!t.starts_with(kRotationPrefix)) continue;
    auto num = std::string(base::TrimSpace(t.substr(kRotationPrefix.size())));
    if (num.empty()) return 0;
    // strtoll sets errno on overflow but never clears it, so a value left from an earlier call
    // would make a good number look out of range.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(num.c_str(), &end, 10);
    // strtoll accepts leading blanks and a "+"; a decimal here is digits with an optional "-".
    bool digits = num[0] == '-' ? base::IsASCIIDigits(num.substr(1)) : base::IsASCIIDigits(num);
    // "42" gives 42. "42x" fails the digit test, "-5" passes it but is negative, and a number too
    // big for long long sets errno; these all give 0.
    if (!digits || errno != 0 || *end != '\0' || v < 0) return 0;
    return v;
  }
  return 0;
}

std::optional<control::RawJson> trustHealthWithSSHCAPin(const control::TrustHealthHolder& holder,
                                                        const std::filesystem::path& pin_path) {
  auto current = holder.CurrentTrustHealthReport();
  // The report is a copy, so setting the rotation id below does not alter the one the holder
  // keeps.
  control::TrustHealthReport report = current ? *current : control::TrustHealthReport{};
  report.sshca_pin_rotation_id = readSSHCARotationID(pin_path);
  // A rotation id without a report still goes out, inside an otherwise default report.
  if (!current && report.sshca_pin_rotation_id == 0) return std::nullopt;
  return control::RawJson{report.ToJson()};
}

Result<std::optional<PinnedSSHCA>> SSHCAPin::loadOrCreateRemoteSSHCAPubkey() const {
  auto content = base::ReadFileErrno(path_);
  if (!content) {
    // Not being bootstrapped yet is a normal state and gives an empty value; other read failures
    // are errors, so the caller can tell "no pin" from "pin unreadable".
    if (content.error() == ENOENT) return std::nullopt;
    return fail(fmt::format("read sshca pubkey file {}: {}", base::GoQuote(path_.string()),
                            base::ErrnoText(content.error())));
  }
  auto line = KeyLine(*content);
  if (!line) return std::nullopt;
  auto key = ParseAuthorizedKey(*line);
  if (!key) return fail(key.error(), "parse sshca pubkey");
  // Taken before the return below moves the key away, since the blob would be empty or unspecified
  // afterwards.
  std::string fp = Fingerprint(key->blob);
  return PinnedSSHCA{std::move(*key), std::move(fp)};
}

bool SSHCAPin::writeSSHCAContent(std::string content, std::string_view source) const {
  // The logger is used without a null check from here on.
  if (!logger_) return false;
  // The empty test must come first, because back() on an empty string is undefined.
  if (content.empty() || content.back() != '\n') content += '\n';
  auto line = KeyLine(content);
  if (!line) {
    logger_->Error("sshca_write_empty",
                   {{"source", source}, {"hint", "refusing to write a pin file with no key line"}});
    return false;
  }
  // The key is parsed before anything on disk changes, so a bad line cannot replace a working pin.
  // loadOrCreateRemoteSSHCAPubkey uses the same parser on the same first key line.
  if (auto key = ParseAuthorizedKey(*line); !key) {
    logger_->Error(
        "sshca_bootstrap_parse_error",
        {{"source", source},
         {"error", key.error()},
         {"hint", "coordinator returned an unparseable SSHCA pubkey line; refusing to write"}});
    return false;
  }
  const auto dir = path_.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!ec) {
    ::chmod(dir.c_str(), 0755);
  }
  if (ec) {
    logger_->Warn("sshca_bootstrap_mkdir_error",
                  {{"source", source}, {"dir", dir.string()}, {"error", ec.message()}});
    return false;
  }
  // Public content, so 0644. A failed sync of the folder after the rename is not an error:
  // the pin is in place.
  base::AtomicFailure failure;
  // An error with an empty code is that late folder sync failure and falls through to the success
  // log; only errors with a code end here.
  if (auto r = base::WriteFileAtomic(path_, content, 0644, &failure);
      !r && !r.error().code().empty()) {
    const std::string error = base::ErrnoText(failure.err);
    if (r.error().is(base::kAtomicRenameFailed)) {
      logger_->Warn("sshca_bootstrap_rename_error", {{"source", source},
                                                     {"from", failure.staged.string()},
                                                     {"to", path_.string()},
                                                     {"error", error}});
    } else {
      logger_->Warn(StepEvent(r.error()), {{"source", source}, {"error", error}});
    }
    return false;
  }
  logger_->Info("sshca_bootstrap_persisted",
                {{"source", source},
                 {"path", path_.string()},
                 {"pubkey_line_bytes", line->size()},
                 {"hint", "PR 6 cert auth is now active for this agent"}});
  return true;
}

bool SSHCAPin::writeSSHCAWithRotationID(std::string_view key_line, int64_t rotation_id) const {
  // The reader reports a negative number as 0, so it is stored as 0 to keep file and comparisons
  // in step.
  if (rotation_id < 0) rotation_id = 0;
  // Key "ssh-ed25519 AAAA" with id 7 becomes "ssh-ed25519 AAAA", then "# rotation_id: 7", each
  // ending in a line feed.
  return writeSSHCAContent(fmt::format("{}\n{} {}\n", key_line, kRotationPrefix, rotation_id),
                           "rotation");
}

void SSHCAPin::fetchAndPersistRemoteSSHCAPubkey(std::stop_token stop,
                                                std::string_view coordinator_url,
                                                const FetchFn& fetch,
                                                std::string_view identity_pubkey,
                                                int64_t identity_rotation_id) const {
  if (!logger_) return;
  int present = PinPresent(path_);
  if (present == 1) {
    logger_->Info("sshca_bootstrap_skipped",
                  {{"reason", "sshca pubkey already on disk"}, {"path", path_.string()}});
    return;
  }
  if (present < 0) {
    logger_->Warn("sshca_bootstrap_stat_error",
                  {{"path", path_.string()}, {"error", base::ErrnoText(errno)}});
    return;
  }
  // The identity's copy needs no request, so it is tried before the fetch and its https check. If
  // it is blank, does not parse or cannot be written, control goes on to the fetch.
  if (!base::TrimSpace(identity_pubkey).empty() &&
      writeSSHCAWithRotationID(base::TrimSpace(identity_pubkey), identity_rotation_id)) {
    return;
  }
  if (!fetch) {
    logger_->Info("sshca_bootstrap_skipped",
                  {{"reason", "no coordinator client and no enrollment SSHCA"}});
    return;
  }
  if (base::TrimSpace(coordinator_url).empty()) {
    logger_->Info("sshca_bootstrap_skipped", {{"reason", "no coordinator URL configured"}});
    return;
  }
  if (!IsHttps(coordinator_url)) {
    logger_->Info("sshca_bootstrap_skipped", {{"reason", "coordinator URL is not https"}});
    return;
  }
  auto key = fetchRemoteSSHCAPubkeyWithRetry(stop, fetch);
  if (!key) {
    logger_->Warn("sshca_bootstrap_fetch_failed",
                  {{"error", key.error()},
                   {"hint",
                    "agent will continue in legacy authorized_keys mode; SSH works only if the "
                    "operator has provisioned /etc/tavelo/agent_sshca_pubkey manually"},
                   {"max_attempts", sshcaBootstrapMaxAttempts}});
    return;
  }
  // Id 0 is the lowest there is, so the first rotation with id 1 or more replaces a fetched key.
  writeSSHCAWithRotationID(*key, 0);
}

Result<std::string> SSHCAPin::fetchRemoteSSHCAPubkeyWithRetry(std::stop_token stop,
                                                              const FetchFn& fetch) const {
  Error last;
  // With three attempts and a 500 ms pause there are two pauses, so a complete failure takes about
  // one second plus the fetches themselves.
  for (int attempt = 1; attempt <= sshcaBootstrapMaxAttempts; ++attempt) {
    auto key = fetch(stop);
    if (key) return key;
    last = key.error();
    if (logger_) {
      logger_->Info("sshca_bootstrap_attempt_failed",
                    {{"attempt", attempt}, {"max", sshcaBootstrapMaxAttempts}, {"error", last}});
    }
    if (attempt == sshcaBootstrapMaxAttempts) break;
    // Nobody notifies this condition variable. It is there because its wait ends early on a stop
    // request, which a plain sleep would not; the predicate stays false so that a spurious wake-up
    // does not cut the pause short.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, sshcaBootstrapRetryBackoff, [] { return false; });
    if (stop.stop_requested()) return fail("bootstrap cancelled: context canceled");
  }
  return std::unexpected(last);
}

bool SSHCAPin::applySSHCARotation(std::string_view coordinator_url, std::string_view key_line,
                                  int64_t rotation_id) const {
  auto line = base::TrimSpace(key_line);
  if (line.empty()) return false;
  if (rotation_id < 0) rotation_id = 0;
  if (!IsHttps(coordinator_url)) {
    if (logger_) {
      logger_->Info("sshca_bootstrap_skipped", {{"reason", "coordinator URL is not https"}});
    }
    return false;
  }
  // Read before the write, which would replace it: the comparison and the "from" value in the log
  // both need the old id.
  int64_t stored = readSSHCARotationID(path_);
  int present = PinPresent(path_);
  bool exists = present == 1;
  if (present < 0) {
    if (logger_) {
      logger_->Warn("sshca_rotation_stat_error",
                    {{"path", path_.string()}, {"error", base::ErrnoText(errno)}});
    }
    return false;
  }
  // With 4 stored, ids 3 and 4 are refused and 5 is written. A missing pin takes any id, 0
  // included. The false returned here means there was nothing to do, not that a step failed.
  if (exists && rotation_id <= stored) return false;
  if (writeSSHCAWithRotationID(line, rotation_id)) {
    // No null check is needed, since the write succeeds only when there is a logger.
    logger_->Info("sshca_rotated_persisted",
                  {{"path", path_.string()},
                   {"from_rotation_id", stored},
                   {"to_rotation_id", rotation_id},
                   {"hint",
                    "trusted SSHCA pin moved forward (coordinator rotation counter "
                    "advanced)"}});
    return true;
  }
  if (logger_) {
    logger_->Warn("sshca_rotation_write_failed",
                  {{"path", path_.string()},
                   {"rotation_id", rotation_id},
                   {"hint", "pin file untouched; will retry on next heartbeat"}});
  }
  return false;
}

}  // namespace tavelo::ssh
