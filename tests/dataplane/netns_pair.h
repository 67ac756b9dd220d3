// Two network namespaces joined by a veth pair (10.77.0.1/24 and 10.77.0.2/24), removed
// again at the end; and running code inside one of them on a thread of its own. Sockets
// made there stay in that namespace whichever thread uses them later. Needs root.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "testutil/testutil.h"

namespace tavelo::dataplane::testing {

class NetnsPair {
 public:
  NetnsPair() {
    std::string id = std::to_string(::getpid());
    a_ = "tqa" + id;
    b_ = "tqb" + id;
    std::string va = "tqva" + id, vb = "tqvb" + id;
    Ip({"netns", "add", a_});
    Ip({"netns", "add", b_});
    Ip({"link", "add", va, "netns", a_, "type", "veth", "peer", "name", vb, "netns", b_});
    Ip({"-n", a_, "addr", "add", "10.77.0.1/24", "dev", va});
    Ip({"-n", b_, "addr", "add", "10.77.0.2/24", "dev", vb});
    Ip({"-n", a_, "link", "set", va, "up"});
    Ip({"-n", b_, "link", "set", vb, "up"});
    Ip({"-n", a_, "link", "set", "lo", "up"});
    Ip({"-n", b_, "link", "set", "lo", "up"});
  }
  ~NetnsPair() {
    tavelo::testing::Run({"ip", "netns", "del", a_});
    tavelo::testing::Run({"ip", "netns", "del", b_});
  }

  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }

  // Runs `fn` on a thread that has entered the namespace `name`, and waits for it.
  static void RunIn(const std::string& name, const std::function<void()>& fn) {
    std::thread t([&] {
      int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
      ::close(fd);
      fn();
    });
    t.join();
  }

 private:
  static void Ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = tavelo::testing::Run(argv);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  std::string a_, b_;
};

}  // namespace tavelo::dataplane::testing
