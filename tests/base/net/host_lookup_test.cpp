/*
 * Checks host lookup for address literals, local names and names that do not exist, and that a
 * deadline or a stop request ends a slow lookup. The slow case needs a name server that stays
 * silent, so the test starts its own binary again in separate namespaces. An environment variable
 * makes that child run the real checks, and the parent judges it by exit status and output.
 */
#include "base/net/host_lookup.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <stop_token>
#include <thread>

#include "base/unique_fd.h"
#include "testutil/testutil.h"

namespace tavelo::base {
namespace {

using namespace std::chrono_literals;

TEST(HostLookupTest, LiteralsAndLocalNames) {
  std::stop_source stop;
  auto lit = LookupHost(stop.get_token(), "2001:db8::9", 1s);
  ASSERT_TRUE(lit.has_value());
  EXPECT_EQ(lit->at(0).ToString(), "2001:db8::9");
  auto local = LookupHost(stop.get_token(), "localhost", 5s);
  ASSERT_TRUE(local.has_value()) << local.error().message();
  // localhost may give IPv4, IPv6 or both, so the test asks only that each address is loopback.
  for (const auto& ip : *local) EXPECT_TRUE(ip.IsLoopback()) << ip.ToString();
  auto bad = LookupHost(stop.get_token(), "no-such-host.invalid", 5s);
  ASSERT_FALSE(bad.has_value());
  // Only the prefix is compared, since the reason after it depends on the machine's resolver.
  EXPECT_TRUE(bad.error().message().starts_with("lookup no-such-host.invalid: "));
}

// In a mount and network namespace of its own, where the resolver's only name server is a
// UDP socket that never answers: what the test below runs there.
void LookupAgainstSilentServer() {
  // Bound but never read, so queries arrive and stay unanswered. With no socket on the port, the
  // kernel would refuse them and the lookup could fail at once instead of timing out.
  UniqueFd silent(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(53);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  std::stop_source stop;
  const auto start = std::chrono::steady_clock::now();
  auto r = LookupHost(stop.get_token(), "slow.example", 300ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "lookup slow.example: i/o timeout");
  // Bound only: far below the resolver's own 5 s time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);

  // A stop ends the wait too.
  std::jthread stopper([&](std::stop_token) { stop.request_stop(); });
  // With 30 s allowed, an early return has to come from the stop, whether it arrives before the
  // lookup starts or during it.
  auto stopped = LookupHost(stop.get_token(), "slow2.example", 30s);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(), "lookup slow2.example: context canceled");
}

TEST(HostLookupTest, SlowResolverHitsDeadline) {
  if (std::getenv("TAVELO_SLOW_RESOLVER_CHILD") != nullptr) {
    LookupAgainstSilentServer();
    return;
  }
  testing::TempDir dir;
  const auto conf = dir / "resolv.conf";
  testing::WriteFile(conf, "nameserver 127.0.0.1\noptions timeout:5 attempts:1\n");
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // A new network namespace starts with loopback down, hence the ip command. The bind mount
  // replaces resolv.conf only inside the new mount namespace, and exec makes the test's exit
  // status that of the whole command.
  auto r = testing::Run(
      {"unshare", "-m", "-n", "sh", "-c",
       "ip link set lo up && mount --bind " + conf.string() + " /etc/resolv.conf && exec " + self +
           " --gtest_filter=HostLookupTest.SlowResolverHitsDeadline"},
      {.env = {{"TAVELO_SLOW_RESOLVER_CHILD", "1"}}, .timeout = 60s});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // A filter that matches no test also exits with 0, so the output must show that one test ran and
  // passed.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tavelo::base
