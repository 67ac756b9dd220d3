#include "base/net/resolve.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "testutil/testutil.h"

namespace tavelo::base {
namespace {

using namespace std::chrono_literals;

TEST(ResolveHost, LiteralsNeedNoLookUpAndNamesComeFromTheSystemResolver) {
  auto lit = ResolveHost("2001:db8::1", 10ms);
  ASSERT_TRUE(lit);
  EXPECT_EQ(lit->size(), 1u);
  EXPECT_EQ(lit->at(0).ToString(), "2001:db8::1");
  auto local = ResolveHost("localhost", 5s);  // from /etc/hosts
  ASSERT_TRUE(local) << local.error().message();
  bool loopback = false;
  for (const auto& a : *local) loopback |= a.IsLoopback();
  EXPECT_TRUE(loopback);
  auto bad = ResolveHost("no-such-host.invalid", 5s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("lookup no-such-host.invalid: ", 0), 0u);
}

// A name server that never answers: the look-up gives up at its deadline. Run in a child with
// its own network and mount namespaces, so the silent server and the resolver file it names
// stay private to it.
TEST(ResolveHost, GivesUpAtItsDeadlineWhenTheNameServerIsSilent) {
  testing::TempDir tmp;
  const std::string conf = (tmp / "resolv.conf").string();
  std::ofstream(conf) << "nameserver 127.0.0.1\noptions timeout:3 attempts:1\n";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) ::_exit(10);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(11);
    if (std::system("ip link set lo up") != 0) ::_exit(12);
    if (::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) ::_exit(13);
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(14);
    const auto start = std::chrono::steady_clock::now();
    auto r = ResolveHost("silent.example.org", 300ms);
    const auto took = std::chrono::steady_clock::now() - start;
    if (r) ::_exit(3);
    if (r.error().message() != "lookup silent.example.org: timed out") ::_exit(4);
    if (took < 300ms || took > 2s) ::_exit(5);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_TRUE(testing::WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 20s));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tavelo::base
