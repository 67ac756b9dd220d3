// A network namespace of the test's own for the mesh DNS tests: the calling thread (and every
// thread and program it starts afterwards) moves into it; a veth pair there carries the mesh
// address 100.64.0.7 and a LAN address 192.168.77.1. The thread moves back and the namespace
// goes when the object does.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "testutil/testutil.h"

namespace tavelo::testing {

class DNSNetns {
 public:
  DNSNetns() {
    static std::atomic<int> seq{0};
    name_ = "tdns" + std::to_string(::getpid()) + "x" + std::to_string(seq++);
    Must({"ip", "netns", "add", name_});
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = home_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
    if (!ok_) return;
    Must({"ip", "link", "set", "lo", "up"});
    Must({"ip", "link", "add", "dmesh", "type", "veth", "peer", "name", "dlan"});
    Must({"ip", "addr", "add", "100.64.0.7/32", "dev", "dmesh"});
    Must({"ip", "addr", "add", "192.168.77.1/32", "dev", "dmesh"});
    Must({"ip", "link", "set", "dmesh", "up"});
    Must({"ip", "link", "set", "dlan", "up"});
  }
  ~DNSNetns() {
    if (home_ >= 0) {
      ::setns(home_, CLONE_NEWNET);
      ::close(home_);
    }
    Run({"ip", "netns", "del", name_});
  }
  DNSNetns(const DNSNetns&) = delete;
  DNSNetns& operator=(const DNSNetns&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

 private:
  void Must(const std::vector<std::string>& argv) {
    auto r = Run(argv);
    if (r.exit_code != 0) ok_ = false;
  }
  std::string name_;
  int home_ = -1;
  bool ok_ = true;
};

}  // namespace tavelo::testing
