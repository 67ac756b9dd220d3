#include "base/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/unique_fd.h"

namespace tavelo::base {

Result<std::string> ReadFile(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    int err = errno;
    return fail("open " + path.string() + ": " + std::strerror(err),
                err == ENOENT ? kFileNotFound : std::string_view());
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("read " + path.string() + ": " + std::strerror(errno));
    }
    if (n == 0) return out;
    out.append(buf, size_t(n));
  }
}

}  // namespace tavelo::base
