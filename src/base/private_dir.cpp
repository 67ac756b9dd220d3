#include "base/private_dir.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavelo::base {

Result<> EnsurePrivateDir(const std::filesystem::path& dir) {
  auto clean = dir.lexically_normal();
  if (!clean.has_filename() && clean.has_parent_path()) clean = clean.parent_path();
  std::filesystem::path part;
  for (const auto& piece : clean) {
    part /= piece;
    if (part == part.root_path()) continue;
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(fmt::format("mkdir {}: {}", part.string(), std::strerror(errno)));
    }
  }
  struct stat st {};
  if (::lstat(clean.c_str(), &st) != 0) {
    return fail(fmt::format("stat {}: {}", clean.string(), std::strerror(errno)));
  }
  if (!S_ISDIR(st.st_mode)) {
    return fail(fmt::format("{} is not a folder", clean.string()), kPrivateDirUnsafe);
  }
  if (st.st_uid != ::geteuid()) {
    return fail(fmt::format("{} is owned by uid {}", clean.string(), st.st_uid), kPrivateDirUnsafe);
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail(fmt::format("{} is writable by group or others", clean.string()),
                kPrivateDirUnsafe);
  }
  return {};
}

}  // namespace tavelo::base
