#include "core/pem_bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "base/crypto/pem.h"

namespace tavelo::core {

namespace {

std::vector<uint8_t> Identity(const base::X509Certificate& c) {
  return c.subject_key_id() ? *c.subject_key_id() : c.der();
}

Error Errno(std::string_view what) {
  return Error(std::string(what) + ": " + std::strerror(errno));
}

// An open file descriptor that closes itself.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

Result<std::vector<base::X509Certificate>> ParsePEMCertificates(std::string_view bundle) {
  std::vector<base::X509Certificate> out;
  std::set<std::vector<uint8_t>> seen;
  while (auto block = base::DecodePemBlock(bundle)) {
    if (block->type != "CERTIFICATE") continue;
    auto cert = base::X509Certificate::FromDer(block->bytes);
    if (!cert) return fail(cert.error(), "parse certificate");
    if (!seen.insert(Identity(*cert)).second) continue;
    out.push_back(std::move(*cert));
  }
  return out;
}

Result<std::string> MergePEMBundles(std::string_view existing, std::string_view add) {
  auto old_certs = ParsePEMCertificates(existing);
  if (!old_certs) return fail(old_certs.error(), "parse existing");
  auto new_certs = ParsePEMCertificates(add);
  if (!new_certs) return fail(new_certs.error(), "parse new");
  std::vector<base::X509Certificate> merged;
  std::set<std::vector<uint8_t>> taken;
  for (auto* list : {&*old_certs, &*new_certs}) {
    for (auto& c : *list) {
      if (taken.insert(Identity(c)).second) merged.push_back(std::move(c));
    }
  }
  std::stable_sort(merged.begin(), merged.end(), [](const auto& a, const auto& b) {
    if (a.not_before() != b.not_before()) return a.not_before() < b.not_before();
    return a.der() < b.der();  // std::vector<uint8_t> compares as unsigned bytes
  });
  std::string out;
  for (const auto& c : merged) out += c.ToPem();
  return out;
}

Result<> UpdateTrustBundleFile(const std::filesystem::path& target, std::string_view add) {
  if (target.empty()) return fail("target path is empty");
  std::string existing;
  {
    std::ifstream in(target, std::ios::binary);
    if (!in) {
      if (errno != ENOENT) return fail(Errno("open"), "read existing bundle at " + target.string());
    } else {
      std::ostringstream ss;
      ss << in.rdbuf();
      if (in.bad()) return fail(Errno("read"), "read existing bundle at " + target.string());
      existing = ss.str();
    }
  }
  auto merged = MergePEMBundles(existing, add);
  if (!merged) return fail(merged.error(), "merge bundle");

  std::random_device rd;
  std::filesystem::path tmp = target;
  tmp += ".tmp-" + std::to_string(std::uniform_int_distribution<uint64_t>()(rd));
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(Errno("open " + tmp.string()), "create tmp file");
  struct Remover {
    std::filesystem::path path;
    ~Remover() { ::unlink(path.c_str()); }
  } remover{tmp};

  const char* p = merged->data();
  size_t left = merged->size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Errno("write " + tmp.string()), "write tmp");
    }
    p += n;
    left -= size_t(n);
  }
  if (::fsync(fd.get()) != 0) return fail(Errno("fsync " + tmp.string()), "fsync tmp");
  if (::close(fd.release()) != 0) return fail(Errno("close " + tmp.string()), "close tmp");
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return fail(Errno("rename " + tmp.string() + " " + target.string()), "rename tmp to target");
  }
  ::chmod(target.c_str(), 0600);
  return {};
}

bool BundleContainsAllCerts(std::string_view on_disk, std::string_view add) {
  auto have = ParsePEMCertificates(on_disk);
  auto want = ParsePEMCertificates(add);
  if (!have || !want || have->empty() || want->empty()) return false;
  std::set<std::vector<uint8_t>> ids;
  for (const auto& c : *have) ids.insert(Identity(c));
  return std::all_of(want->begin(), want->end(),
                     [&](const auto& c) { return ids.count(Identity(c)) > 0; });
}

}  // namespace tavelo::core
