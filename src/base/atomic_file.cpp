/*
 * Stages new content beside its target and renames it into place, with cleanup tied to object
 * lifetime. A StagedFile unlinks its temporary file on destruction unless Commit cleared the name;
 * a Backup does the same with its hard link. WriteFilesAtomic finishes every Write first, then
 * runs Take (for two or more files) and Commit file by file, undoing earlier renames when either
 * fails. Both entry points sync the folders last.
 */
#include "base/atomic_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace tavelo::base {

namespace {

// Reads errno when called, so it has to run directly after the call that failed.
Error Errno(std::string_view op, const std::filesystem::path& path, std::string_view code = {}) {
  return Error(fmt::format("{} {}: {}", op, path.string(), std::strerror(errno)), code);
}

// Staying in the target's folder keeps the name on the file system that rename and link need. For
// /a/key.pem and "tmp" the result looks like /a/key.pem.tmp-123.
std::filesystem::path SiblingName(const std::filesystem::path& target, std::string_view tag) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::filesystem::path p = target.parent_path();
  return p / fmt::format("{}.{}-{}", target.filename().string(), tag, rng());
}

// A file written beside its target and removed again unless it was renamed into place.
class StagedFile {
 public:
  explicit StagedFile(std::filesystem::path target, unsigned mode = 0600)
      : target_(std::move(target)), mode_(mode) {}
  ~StagedFile() {
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
  }
  StagedFile(StagedFile&&) = default;

  Result<> Write(std::string_view data) {
    tmp_ = SiblingName(target_, "tmp");
    UniqueFd fd(::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // fchmod, not the open mode, so the process umask does not narrow a wider mode.
    if (fd.valid() && mode_ != 0600 && ::fchmod(fd.get(), mode_) != 0) {
      auto err = Failed("chmod", kAtomicCreateFailed);
      ::unlink(tmp_.c_str());
      tmp_.clear();
      return std::unexpected(err);
    }
    if (!fd.valid()) {
      auto err = Failed("open", kAtomicCreateFailed);
      // A failed open may mean the name belongs to another file, so it is forgotten before the
      // destructor could unlink it.
      tmp_.clear();
      return std::unexpected(err);
    }
    while (!data.empty()) {
      ssize_t n = ::write(fd.get(), data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(Failed("write", kAtomicWriteFailed));
      }
      data.remove_prefix(size_t(n));
    }
    // The data must be on disk before Commit renames it, or a crash could leave the target
    // incomplete.
    if (::fsync(fd.get()) != 0) return std::unexpected(Failed("fsync", kAtomicSyncFailed));
    // release gives up ownership first, so fd's destructor does not close the descriptor again.
    if (::close(fd.release()) != 0) return std::unexpected(Failed("close", kAtomicCloseFailed));
    return {};
  }

  Result<> Commit() {
    if (::rename(tmp_.c_str(), target_.c_str()) != 0) {
      return std::unexpected(Failed("rename", kAtomicRenameFailed));
    }
    tmp_.clear();
    return {};
  }

  const AtomicFailure& failure() const { return failure_; }

 private:
  // The error of a step on the temporary file, its errno and name kept for failure().
  Error Failed(std::string_view op, std::string_view code) {
    // errno is copied before the path and message are built, as both may change it.
    failure_ = {errno, tmp_};
    return Error(fmt::format("{} {}: {}", op, tmp_.string(), std::strerror(failure_.err)), code);
  }

  std::filesystem::path target_;
  unsigned mode_;
  std::filesystem::path tmp_;
  AtomicFailure failure_;
};

// The old version of a target, kept as a hard link until every rename of the set is done.
class Backup {
 public:
  explicit Backup(std::filesystem::path target) : target_(std::move(target)) {}
  ~Backup() {
    if (!link_.empty()) ::unlink(link_.c_str());
  }
  Backup(Backup&&) = default;

  // A missing target counts as success and leaves link_ empty, which Restore takes as the order to
  // unlink the target. Restore must therefore not run on a Backup whose Take failed or was
  // skipped.
  Result<> Take() {
    std::filesystem::path link = SiblingName(target_, "old");
    if (::link(target_.c_str(), link.c_str()) == 0) {
      link_ = std::move(link);
      return {};
    }
    if (errno == ENOENT) return {};  // nothing to restore: the target is new
    return std::unexpected(Errno("link", target_));
  }

  // Puts the old version back (or removes a target that did not exist before).
  void Restore() {
    if (link_.empty()) {
      ::unlink(target_.c_str());
    } else if (::rename(link_.c_str(), target_.c_str()) == 0) {
      link_.clear();
    }
  }

 private:
  std::filesystem::path target_;
  std::filesystem::path link_;
};

Result<> SyncFolder(const std::filesystem::path& target) {
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(Errno("open", dir));
  if (::fsync(fd.get()) != 0) return std::unexpected(Errno("fsync", dir));
  return {};
}

}  // namespace

Result<> WriteFileAtomic(const std::filesystem::path& path, std::string_view data, unsigned mode,
                         AtomicFailure* failure) {
  if (path.empty()) return fail("path is empty");
  StagedFile staged(path, mode);
  auto r = staged.Write(data);
  if (r) r = staged.Commit();
  if (!r) {
    if (failure) *failure = staged.failure();
    return r;
  }
  // The new content is already in place here, so an error does not mean the old file survived, and
  // failure stays unset.
  return SyncFolder(path);
}

Result<> WriteFilesAtomic(std::span<const FileContent> files, std::size_t* failed) {
  auto fail_at = [&](std::size_t i, const Error& e) {
    if (failed) *failed = i;
    return std::unexpected(e);
  };
  std::vector<StagedFile> staged;
  std::vector<Backup> backups;
  staged.reserve(files.size());
  backups.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i].path.empty()) return fail_at(i, Error("path is empty"));
    staged.emplace_back(files[i].path);
    if (auto r = staged.back().Write(files[i].data); !r) return fail_at(i, r.error());
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    backups.emplace_back(files[i].path);
    // A single file needs no backup: if its rename fails, the target is untouched and no earlier
    // rename exists.
    if (files.size() > 1) {
      if (auto r = backups.back().Take(); !r) {
        for (std::size_t j = i; j-- > 0;) backups[j].Restore();
        return fail_at(i, r.error());
      }
    }
    if (auto r = staged[i].Commit(); !r) {
      // With i = 2 this restores 1, then 0. Reverse order matters when a path is listed twice: its
      // oldest content goes back last.
      for (std::size_t j = i; j-- > 0;) backups[j].Restore();
      return fail_at(i, r.error());
    }
  }
  // A failure here reports the index but restores nothing, since every rename has succeeded.
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (auto r = SyncFolder(files[i].path); !r) return fail_at(i, r.error());
  }
  return {};
}

}  // namespace tavelo::base
