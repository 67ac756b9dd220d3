// Crash-safe replacement of files that hold keys, tokens or certificates: each file is
// staged as a new private temporary file in its own folder, flushed to disk and renamed
// over the target, so a reader or a crash sees either the old or the new content, never a
// part. Used by the identity file, the mesh certificate files and certificate renewal.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string_view>

#include "base/result.h"

namespace tavelo::base {

// The step that failed, as the error's code, for callers whose messages name it.
inline constexpr std::string_view kAtomicCreateFailed = "atomic_file_create";  // temporary file
inline constexpr std::string_view kAtomicWriteFailed = "atomic_file_write";
inline constexpr std::string_view kAtomicSyncFailed = "atomic_file_fsync";
inline constexpr std::string_view kAtomicCloseFailed = "atomic_file_close";
inline constexpr std::string_view kAtomicRenameFailed = "atomic_file_rename";  // over the target

struct FileContent {
  std::filesystem::path path;
  std::string_view data;
};

// What a failed step of WriteFileAtomic saw, for callers that log its parts on their own.
struct AtomicFailure {
  int err = 0;                   // errno of the failed step
  std::filesystem::path staged;  // the temporary file (empty when it was never created)
};

// Replaces `path` with `data`; the new file has mode `mode` (0600 unless a file that holds no
// secret asks for more). The folder must exist. The temporary file is named after the target
// followed by ".tmp-" and a random number. When a step of staging or the rename fails,
// `failure` (when given) gets its errno and the temporary file's name.
Result<> WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                         unsigned mode = 0600, AtomicFailure* failure = nullptr);

// Replaces every file as one step as far as a file system allows: all are staged before any
// is renamed, renames go in the order given, and when one fails the files already renamed
// get their old content back. On failure `failed` (when given) is the index of the file
// whose step failed. Put a private key before the certificate that names it.
Result<> WriteFilesAtomic(std::span<const FileContent> files, std::size_t* failed = nullptr);

}  // namespace tavelo::base
