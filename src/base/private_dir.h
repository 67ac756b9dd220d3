// Folders for the agent's state files: created private (0700) when missing, and refused when
// another user could put files into them or swap them for something else, so a state file is
// never written where others can tamper with it. Used by the command-results cache.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace tavelo::base {

// The code of an EnsurePrivateDir error when the folder is there but not safe to use (not a
// folder, another owner, writable by others), for callers that word that case themselves.
inline constexpr std::string_view kPrivateDirUnsafe = "private_dir_unsafe";

// Creates `dir` and its missing parents with mode 0700, then checks that `dir` itself is a
// real folder (not a link) owned by this process's effective user and writable by neither
// group nor others. Errors: "mkdir <dir>: <reason>", "<dir> is not a folder", "<dir> is owned
// by uid N", "<dir> is writable by group or others".
Result<> EnsurePrivateDir(const std::filesystem::path& dir);

}  // namespace tavelo::base
