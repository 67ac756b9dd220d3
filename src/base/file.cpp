/*
 * Reads a file to its end through one loop and reports failure in two forms. ReadWhole records
 * errno and whether the open failed; ReadFile makes text and a code of that, while ReadFileErrno
 * passes on the number alone.
 */
#include "base/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/unique_fd.h"

namespace tavelo::base {

namespace {

struct ReadFailure {
  int err = 0;
  bool at_open = false;
};

std::expected<std::string, ReadFailure> ReadWhole(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(ReadFailure{errno, true});
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal came before any data, so the read is repeated.
      if (errno == EINTR) continue;
      return std::unexpected(ReadFailure{errno, false});
    }
    // Only a zero read ends the loop, so /proc files that report size 0 are read too.
    if (n == 0) return out;
    out.append(buf, size_t(n));
  }
}

}  // namespace

Result<std::string> ReadFile(const std::filesystem::path& path) {
  auto content = ReadWhole(path);
  if (content) return std::move(*content);
  const ReadFailure f = content.error();
  return fail((f.at_open ? "open " : "read ") + path.string() + ": " + std::strerror(f.err),
              f.at_open && f.err == ENOENT ? kFileNotFound : std::string_view());
}

std::expected<std::string, int> ReadFileErrno(const std::filesystem::path& path) {
  auto content = ReadWhole(path);
  if (content) return std::move(*content);
  return std::unexpected(content.error().err);
}

}  // namespace tavelo::base
