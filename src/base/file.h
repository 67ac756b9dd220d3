// Reading a whole file, with the error texts every caller reports ("open <path>: <reason>",
// "read <path>: <reason>"). The one file reader of the agent: configuration, certificates,
// keys, the identity file and /proc and /sys readings all come through here.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tavelo::base {

// The code of a ReadFile error when the file does not exist, for callers that treat a
// missing file as empty.
inline constexpr std::string_view kFileNotFound = "file_not_found";

// The file's whole content. Errors: "open <path>: <strerror>" (code kFileNotFound when it
// does not exist) or "read <path>: <strerror>".
Result<std::string> ReadFile(const std::filesystem::path& path);

// The same reader for callers that word their own messages: the content, or the errno of
// the open or read that failed.
std::expected<std::string, int> ReadFileErrno(const std::filesystem::path& path);

}  // namespace tavelo::base
