// The namespace set-up shared by every test of this executable (see ssh_sandbox.h).
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ssh/ssh_sandbox.h"

namespace tavelo::testing {
namespace {

void Die(const char* what) {
  std::perror(what);
  std::_Exit(2);
}

// Writes the account lines into a copy inside `dir` and mounts that copy over `target`. It must
// run after MakeSandbox has left the host's mount namespace, or the mount would show outside the
// tests. copy_file throws if the copy already exists, so call it once per target.
void BindCopy(const std::string& dir, const char* target, const std::string& extra) {
  std::string copy = dir + "/" + std::filesystem::path(target).filename().string();
  std::filesystem::copy_file(target, copy);
  std::ofstream(copy, std::ios::app) << extra;
  if (::mount(copy.c_str(), target, nullptr, MS_BIND, nullptr) != 0) Die("bind account file");
}

std::string MakeSandbox() {
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) Die("unshare");
  // Mounts may be inherited as shared, and a bind mount on a shared tree would spread back to the
  // host. Marking the whole tree private has to come before the first BindCopy.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Die("make mounts private");
  if (std::system("ip link set lo up") != 0) Die("ip link set lo up");
  char tmpl[] = "/tmp/tavelo-ssh-sandbox-XXXXXX";
  if (!::mkdtemp(tmpl)) Die("mkdtemp");
  std::string dir = tmpl;
  std::string passwd, group, shadow;
  struct Acct {
    const char* name;
    int uid;
    const char* shell;
    const char* pw;
  };
  const Acct accounts[] = {
      {"alice", 41001, "/bin/sh", "!"},
      {"bob", 41002, "/bin/sh", "*"},
      {"carol", 41003, "/usr/sbin/nologin", ""},
      {"dave", 41004, "/bin/sh", ""},
  };
  for (const auto& a : accounts) {
    std::string home = dir + "/home-" + a.name;
    std::filesystem::create_directories(home);
    passwd += std::string(a.name) + ":x:" + std::to_string(a.uid) + ":" + std::to_string(a.uid) +
              "::" + home + ":" + a.shell + "\n";
    group += std::string(a.name) + ":x:" + std::to_string(a.uid) + ":\n";
    // A password field of "!" or "*" matches no password, while an empty one means that none is
    // set.
    shadow += std::string(a.name) + ":" + a.pw + ":19000:0:99999:7:::\n";
  }
  // dave's account expired on day 1.
  shadow.replace(shadow.find("dave::19000:0:99999:7:::"), 24, "dave::19000:0:99999:7::1:");
  BindCopy(dir, "/etc/passwd", passwd);
  BindCopy(dir, "/etc/group", group);
  BindCopy(dir, "/etc/shadow", shadow);
  return dir;
}

}  // namespace

const std::string& SandboxDir() {
  // Built on the first call and kept, so another file's static initializer may call this early and
  // still get the same folder.
  static const std::string dir = MakeSandbox();
  return dir;
}

// Made before main, while the process has one thread.
[[maybe_unused]] const std::string& kSandboxAtStart = SandboxDir();

}  // namespace tavelo::testing
