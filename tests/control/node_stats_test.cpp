/*
 * Checks the statistics a node reports about itself: network counters, interface kinds, the
 * restart marker, the package version, CPU, memory and disk usage, and their JSON form. Most tests
 * write a small /proc and /sys under a temporary root and hand that root to the function under
 * test, while package managers are replaced by shell scripts that log each call. The CPU sampler
 * and the package cache are passed in by pointer and remember earlier calls, so the order of calls
 * within a test matters. A few tests compare with the real host's tools instead, and one builds a
 * veth pair, which needs the right to create network namespaces.
 */
#include "control/node_stats.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "testutil/testutil.h"

namespace tavelo::control {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A host file tree under a temporary root.
class FakeRoot {
 public:
  HostRoot host() const { return {dir_.path()}; }
  void Write(const std::string& abs, const std::string& text) {
    const fs::path p = dir_.path() / fs::path(abs).relative_path();
    fs::create_directories(p.parent_path());
    testing::WriteFile(p, text);
  }
  // For entries whose mere presence is what counts, such as device and bridge below an interface.
  void Mkdir(const std::string& abs) {
    fs::create_directories(dir_.path() / fs::path(abs).relative_path());
  }
  // Gives the real location of a host path, for functions that take a file path and not a host
  // root. The leading slash is dropped because joining with an absolute path would discard the
  // temporary root.
  fs::path Path(const std::string& abs) const {
    return dir_.path() / fs::path(abs).relative_path();
  }

 private:
  testing::TempDir dir_;
};

// Version and manager, both empty: the answer when no package manager knows the package.
const std::pair<std::string, std::string> kNoPackage{"", ""};

// Two title lines, as the kernel prints them, which the parser has to pass over before the first
// interface.
const char* kNetDevHeader =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
    "drop fifo colls carrier compressed\n";

TEST(NodeStatsTest, NetworkCountersFromProcAndSysfs) {
  FakeRoot root;
  // Eight receive columns come first, then eight transmit columns. For eth0 that gives 1000 bytes,
  // 1 error and 2 drops received, and from the ninth column 2000 bytes, 3 errors and 4 drops sent.
  // Loopback1 has traffic as well but must be left out like lo.
  root.Write("/proc/net/dev", std::string(kNetDevHeader) +
                                  "    lo: 500 5 0 0 0 0 0 0 500 5 0 0 0 0 0 0\n"
                                  "  eth0: 1000 10 1 2 0 0 0 0 2000 20 3 4 0 0 0 0\n"
                                  "  tun0: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
                                  "Loopback1: 7 1 0 0 0 0 0 0 7 1 0 0 0 0 0 0\n");
  root.Write("/sys/class/net/eth0/operstate", "up\n");
  root.Write("/sys/class/net/eth0/statistics/rx_bytes", "999999\n");  // non-zero kept
  root.Write("/sys/class/net/tun0/operstate", "unknown\n");
  // tun0 is all zeros in /proc/net/dev, so its counters are filled from sysfs. The unreadable
  // rx_errors below leaves that counter at 0 and does not disturb the others.
  root.Write("/sys/class/net/tun0/statistics/rx_bytes", "70\n");
  root.Write("/sys/class/net/tun0/statistics/tx_bytes", "80\n");
  root.Write("/sys/class/net/tun0/statistics/tx_dropped", "5\n");
  root.Write("/sys/class/net/tun0/statistics/rx_errors", "garbage\n");
  NodeStats s;
  collectNetworkStats(&s, root.host());
  ASSERT_EQ(s.network.size(), 2u);
  EXPECT_EQ(s.network[0].name, "eth0");
  EXPECT_EQ(s.network[0].oper_state, "up");
  EXPECT_TRUE(s.network[0].is_up);
  EXPECT_EQ(s.network[0].rx_bytes, 1000u);
  EXPECT_EQ(s.network[0].tx_bytes, 2000u);
  EXPECT_EQ(s.network[0].rx_errors, 1u);
  EXPECT_EQ(s.network[0].drops_in, 2u);
  EXPECT_EQ(s.network[0].tx_errors, 3u);
  EXPECT_EQ(s.network[0].drops_out, 4u);
  EXPECT_EQ(s.network[1].name, "tun0");
  EXPECT_TRUE(s.network[1].is_up);
  EXPECT_EQ(s.network[1].rx_bytes, 70u);
  EXPECT_EQ(s.network[1].tx_bytes, 80u);
  EXPECT_EQ(s.network[1].drops_out, 5u);
  EXPECT_EQ(s.network[1].rx_errors, 0u);
  // Summed after the sysfs values are filled in and without loopback: 1000 + 70 received, 2000 +
  // 80 sent.
  EXPECT_EQ(s.network_rx_bytes, 1070u);
  EXPECT_EQ(s.network_tx_bytes, 2080u);

  // Only loopback listed: no list, the totals over every interface.
  root.Write("/proc/net/dev",
             std::string(kNetDevHeader) + "    lo: 500 5 0 0 0 0 0 0 600 5 0 0 0 0 0 0\n");
  NodeStats only_lo;
  collectNetworkStats(&only_lo, root.host());
  EXPECT_TRUE(only_lo.network.empty());
  EXPECT_EQ(only_lo.network_rx_bytes, 500u);
  EXPECT_EQ(only_lo.network_tx_bytes, 600u);
  collectNetworkStats(nullptr, root.host());  // ignored
}

TEST(NodeStatsTest, OperState) {
  FakeRoot root;
  for (auto [state, up] : {std::pair{"up", true},
                           {"unknown", true},
                           {"down", false},
                           {"dormant", false},
                           {"", false}}) {
    // The newline is trimmed before the comparison, so the stored state is the bare word. An empty
    // file gives an empty state, which counts as not up.
    root.Write("/sys/class/net/x0/operstate", std::string(state) + "\n");
    NodeNetworkStats e{.name = "x0"};
    enrichNodeNetworkStats(&e, root.host());
    EXPECT_EQ(e.is_up, up) << state;
    EXPECT_EQ(e.oper_state, state);
  }
  // There is no directory at all for this interface, which must leave it down.
  NodeNetworkStats missing{.name = "nope"};
  enrichNodeNetworkStats(&missing, root.host());
  EXPECT_FALSE(missing.is_up);
}

TEST(NetworkTelemetryTest, ClassifyAndSpeed) {
  FakeRoot root;
  root.Mkdir("/sys/class/net/eth0/device");
  // Nothing in the name lan0 tells its kind; only this entry makes it a bridge.
  root.Mkdir("/sys/class/net/lan0/bridge");
  root.Mkdir("/sys/class/net/veth0/device");  // the name rule comes first
  struct Case {
    std::string name, kind;
    bool physical;
  };
  // Names are matched without regard to case, as WG0 and Docker0 show. dummy0 matches no name rule
  // and has no sysfs entry, so it falls through to "virtual"; an empty name gets no kind at all.
  const Case cases[] = {
      {"WG0", "tunnel", false},     {"tailscale0", "tunnel", false},
      {"tunl0", "tunnel", false},   {"br-1a2b", "bridge", false},
      {"Docker0", "bridge", false}, {"vEthernet (x)", "bridge", false},
      {"vethab12", "veth", false},  {"veth0", "veth", false},
      {"eth0", "physical", true},   {"lan0", "bridge", false},
      {"dummy0", "virtual", false}, {"", "", false},
  };
  for (const auto& c : cases) {
    auto k = classifyInterface(c.name, root.host());
    EXPECT_EQ(k.kind, c.kind) << c.name;
    EXPECT_EQ(k.physical, c.physical) << c.name;
  }
  // Linux shows -1 when the link speed is not known. That and text that is no number both become
  // 0, so a caller never sees a negative speed.
  for (auto [text, want] : {std::pair{"1000\n", 1000}, {"-1\n", 0}, {"0", 0}, {"fast", 0}}) {
    root.Write("/sys/class/net/eth0/speed", text);
    EXPECT_EQ(agentInterfaceSpeedMbps("eth0", root.host()), want) << text;
  }
  EXPECT_EQ(agentInterfaceSpeedMbps("", root.host()), 0);
  EXPECT_EQ(agentInterfaceSpeedMbps("absent", root.host()), 0);
  // An empty name gives no value, which differs from an interface whose state is empty text.
  EXPECT_FALSE(agentInterfaceOperState("", root.host()).has_value());
}

TEST(NodeStatsTest, RestartMarker) {
  struct Case {
    const char* name;
    std::string text;
    std::string reason;
  };
  // The first line with something to say gives the reason. A mode line and an empty reason are
  // passed over, blanks around a reason are cut, and a line without a known key is taken whole,
  // even ahead of a later reason. If nothing is left, a fixed text is used.
  const Case cases[] = {
      {"reason after empty reason", "mode=upgrade\nreason=\nreason=  kernel update  \n",
       "kernel update"},
      {"only mode", "mode=upgrade\n", "agent restart required"},
      {"comment line", "# upgraded by installer\nreason=x\n", "# upgraded by installer"},
      {"empty", "", "agent restart required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRoot root;
    root.Write(std::string(agentRestartRequiredMarkerPath), c.text);
    const fs::path marker = root.Path(std::string(agentRestartRequiredMarkerPath));
    // The marker's own modification time is the expected moment of the request, compared in whole
    // seconds.
    struct stat st {};
    ASSERT_EQ(::stat(marker.c_str(), &st), 0);
    NodeStats s;
    readAgentRestartMarker(&s, marker);
    EXPECT_TRUE(s.restart_required);
    EXPECT_EQ(s.restart_required_reason, c.reason);
    EXPECT_EQ(std::chrono::system_clock::to_time_t(s.restart_required_at), st.st_mtim.tv_sec);
  }
  FakeRoot root;
  // A directory at the marker's path is not a marker: the flag stays off and the time stays unset.
  root.Mkdir(std::string(agentRestartRequiredMarkerPath));
  NodeStats dir;
  readAgentRestartMarker(&dir, root.Path(std::string(agentRestartRequiredMarkerPath)));
  EXPECT_FALSE(dir.restart_required);
  EXPECT_EQ(dir.restart_required_at, kZeroTime);
  NodeStats none;
  readAgentRestartMarker(&none, root.Path("/nowhere"));
  EXPECT_FALSE(none.restart_required);
}

// Programs standing in for the package managers: each call appends a line to a log.
class FakePackageTools {
 public:
  // Keeps only the path, so the caller's temporary directory must outlive the scripts.
  explicit FakePackageTools(const testing::TempDir& dir) : dir_(dir.path()) {}
  // The script logs its name before running the body, so a call is counted even if the body fails
  // or is killed. The full path is returned, so no search path is involved.
  std::string Tool(const std::string& name, const std::string& body) {
    const fs::path p = dir_ / name;
    testing::WriteFile(
        p, "#!/bin/sh\necho " + name + " >> " + (dir_ / "calls").string() + "\n" + body + "\n");
    // Without the execute permission the script could not be started as a program.
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
  // Counts the calls of all tools together, as they share one log.
  int Calls() const {
    std::istringstream in(testing::ReadFile(dir_ / "calls"));
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  fs::path dir() const { return dir_; }

 private:
  fs::path dir_;
};

TEST(PackageVersionTest, DpkgQueryOfAnInstalledPackage) {
  // The expected version comes from the real dpkg-query, so this test needs a host with dpkg. The
  // rpm path does not exist, which leaves dpkg as the only possible source of an answer.
  auto want = testing::Run({"dpkg-query", "-W", "-f=${Version}", "bash"});
  ASSERT_EQ(want.exit_code, 0) << want.err;
  ASSERT_FALSE(want.out.empty());
  auto [version, manager] = detectAgentPackageVersion({.package = "bash", .rpm = "/nonexistent"});
  EXPECT_EQ(version, want.out);
  EXPECT_EQ(manager, "deb");
  // A package that is not installed: neither manager answers.
  auto none =
      detectAgentPackageVersion({.package = "tavelo-agent-not-installed", .rpm = "/nonexistent"});
  EXPECT_EQ(none, kNoPackage);
}

TEST(PackageVersionTest, HangingQueryIsKilledAndRpmAsked) {
  testing::TempDir dir;
  FakePackageTools tools(dir);
  const fs::path pid_file = dir / "pid";
  PackageQuery q;
  // The shell writes its process number and then turns into sleep through exec, keeping that
  // number. Without exec, sleep would be a child and the check at the end would watch the wrong
  // process.
  q.dpkg_query = tools.Tool("dpkg-query", "echo $$ > " + pid_file.string() + "\nexec sleep 30");
  // The blank in front and the newline behind must be trimmed from the version.
  q.rpm = tools.Tool("rpm", "printf ' 1.2-3\\n'");
  const auto start = std::chrono::steady_clock::now();
  auto [version, manager] = detectAgentPackageVersion(q);
  // Bound only: far below the 30 s the hanging program would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(version, "1.2-3");
  EXPECT_EQ(manager, "rpm");
  const pid_t pid = std::stoi(testing::ReadFile(pid_file));
  // Signal 0 delivers nothing and only asks whether the process exists. A killed process that
  // nobody has waited for still exists, so this also shows that it was reaped.
  EXPECT_TRUE(testing::WaitFor([&] { return ::kill(pid, 0) != 0; }, 5s)) << "still running";
}

TEST(PackageVersionTest, CacheKeepsFailuresForTenMinutes) {
  testing::TempDir dir;
  FakePackageTools tools(dir);
  PackageQuery q;
  // Both tools fail, so each real lookup makes two calls. The log then reads 2 after the first
  // lookup, 2 while the failure is cached and 4 after the next lookup.
  q.dpkg_query = tools.Tool("dpkg-query", "exit 1");
  q.rpm = tools.Tool("rpm", "exit 1");
  AgentPackageStateCache cache(q);
  const Time t0 = std::chrono::system_clock::now();
  EXPECT_EQ(cache.cachedAgentPackageVersion(t0), kNoPackage);
  EXPECT_EQ(tools.Calls(), 2);
  cache.cachedAgentPackageVersion(t0 + 9min + 59s);
  EXPECT_EQ(tools.Calls(), 2);
  // The age limit is exclusive: at 9 min 59 s the stored answer is still used, at exactly 10 min
  // it is not. The time is an argument, so the test need not wait.
  cache.cachedAgentPackageVersion(t0 + 10min);
  EXPECT_EQ(tools.Calls(), 4);
}

// Two host-side figures compared with what the usual tools print.
TEST(NodeStatsTest, MatchesFreeStatAndProcUptime) {
  testing::TempDir dir;
  FakePackageTools tools(dir);
  // A scripted answer keeps the package fields fixed; the other sources stay at their defaults and
  // read the real host.
  AgentPackageStateCache packages(
      {.dpkg_query = tools.Tool("dpkg-query", "echo 9.9.9"), .rpm = "/nonexistent"});
  NodeStats s = CollectNodeStats({.packages = &packages});

  auto free = testing::Run({"free", "-b"});
  ASSERT_EQ(free.exit_code, 0);
  std::istringstream lines(free.out);
  std::string line;
  std::getline(lines, line);
  std::getline(lines, line);
  std::istringstream mem(line);
  std::string label;
  double total = 0, used = 0, freeb = 0, shared = 0, cache = 0, available = 0;
  mem >> label >> total >> used >> freeb >> shared >> cache >> available;
  ASSERT_GT(total, 0);
  // Usage is counted from available memory, not free memory: 8 GB with 6 GB available is 25
  // percent. The margin allows for changes between the two readings.
  EXPECT_NEAR(s.memory_usage, (total - available) / total * 100, 2.0);

  auto st = testing::Run({"stat", "-f", "-c", "%b %f %a %s", "/"});
  ASSERT_EQ(st.exit_code, 0);
  std::istringstream f(st.out);
  double blocks = 0, bfree = 0, bavail = 0, bsize = 0;
  f >> blocks >> bfree >> bavail >> bsize;
  // Blocks reserved for root count neither as used nor as free. With 100 blocks, 40 free and 35
  // available, usage is 60 / 95, about 63.2 percent, not 60.
  const double used_disk = (blocks - bfree) * bsize, free_disk = bavail * bsize;
  EXPECT_NEAR(s.disk_usage, used_disk / (used_disk + free_disk) * 100, 0.5);

  const double uptime = std::stod(testing::ReadFile("/proc/uptime"));
  EXPECT_NEAR(static_cast<double>(s.uptime_seconds), uptime, 2.0);
  EXPECT_EQ(s.package_version, "9.9.9");
  EXPECT_EQ(s.package_manager, "deb");
  EXPECT_EQ(s.process_started_at, metrics::AgentStartTime());
  // There is no second reading to compare CPU usage with, so only its range is checked.
  EXPECT_GE(s.cpu_usage, 0.0);
  EXPECT_LE(s.cpu_usage, 100.0);
}

TEST(NodeStatsTest, CpuUsageAgainstPreviousSample) {
  FakeRoot root;
  root.Write("/proc/stat", "cpu  100 0 100 1000 0 0 0 0 0 0\n");
  metrics::CpuUsageSampler cpu(root.Path("/proc/stat"));
  testing::TempDir dir;
  AgentPackageStateCache packages({.dpkg_query = "/nonexistent", .rpm = "/nonexistent"});
  // The same sampler serves all three collections below, since each usage is measured against the
  // reading before it.
  NodeStatsSources src{.host = root.host(), .cpu = &cpu, .packages = &packages};
  // Idle time grew, busy time did not.
  root.Write("/proc/stat", "cpu  100 0 100 5000 0 0 0 0 0 0\n");
  EXPECT_EQ(CollectNodeStats(src).cpu_usage, 0.0);
  root.Write("/proc/stat", "cpu  150 0 150 5100 0 0 0 0 0 0\n");
  // User and system time grew by 50 each and idle time by 100, so 100 of 200 ticks were busy.
  EXPECT_DOUBLE_EQ(CollectNodeStats(src).cpu_usage, 50.0);
  // Unreadable host facts: the agent's own running time, zero usages.
  root.Write("/proc/stat", "");
  NodeStats s = CollectNodeStats(src);
  EXPECT_EQ(s.cpu_usage, 0.0);
  EXPECT_EQ(s.memory_usage, 0.0);
  // The running time is read again after the collection and cut to whole seconds; the extra one
  // covers the rounding.
  EXPECT_LE(s.uptime_seconds, static_cast<uint64_t>(metrics::getUptimeSeconds()) + 1);
}

// A veth pair with traffic on it, host end in this namespace: its counters as "ip -s -j link"
// prints them.
TEST(NodeStatsTest, MatchesIpLinkCounters) {
  const std::string id = std::to_string(getpid() % 100000);
  // The process number keeps parallel runs apart. At most five digits after three letters make
  // eight characters, within the 15 Linux allows for an interface name.
  const std::string ns = "tvl-st-" + id, host_if = "tsh" + id, peer_if = "tsp" + id;
  // The third part of the address lies between 10 and 209, so it is always a valid octet.
  const std::string net = "10.232." + std::to_string(10 + getpid() % 200) + ".";
  auto sh = [](const std::string& cmd) {
    auto r = testing::Run({"sh", "-c", cmd});
    ASSERT_EQ(r.exit_code, 0) << cmd << ": " << r.err;
  };
  // Runs on every way out, including an early return from a failed ASSERT. It is declared before
  // the setup so that a half-built setup is removed too, and its results are ignored because the
  // parts may not exist.
  struct Cleanup {
    std::string ns, host_if;
    ~Cleanup() {
      testing::Run({"ip", "link", "del", host_if});
      testing::Run({"ip", "netns", "del", ns});
    }
  } cleanup{ns, host_if};
  sh("ip netns add " + ns);
  sh("ip link add " + host_if + " type veth peer name " + peer_if + " netns " + ns);
  // IPv6 sends packets of its own once a link is up. It is switched off on both ends before that,
  // or the counters could move between the two readings compared below.
  sh("sysctl -qw net.ipv6.conf." + host_if + ".disable_ipv6=1");
  sh("ip netns exec " + ns + " sysctl -qw net.ipv6.conf." + peer_if + ".disable_ipv6=1");
  sh("ip addr add " + net + "1/24 dev " + host_if + " && ip link set " + host_if + " up");
  sh("ip -n " + ns + " addr add " + net + "2/24 dev " + peer_if + " && ip -n " + ns + " link set " +
     peer_if + " up");
  // Pinging from the far end puts requests on the receive side of the host interface and replies
  // on its transmit side, so both counters are above zero.
  sh("ip netns exec " + ns + " ping -c 3 -i 0.2 -W 2 " + net + "1");

  auto link = testing::Run({"ip", "-s", "-j", "link", "show", host_if});
  ASSERT_EQ(link.exit_code, 0) << link.err;
  NodeStats s;
  // Must follow the ping and the ip call with no traffic in between, as the counters are compared
  // for equality.
  collectNetworkStats(&s);
  const auto j = nlohmann::json::parse(link.out).at(0);
  const auto& st = j.at("stats64");
  auto it = std::find_if(s.network.begin(), s.network.end(),
                         [&](const NodeNetworkStats& n) { return n.name == host_if; });
  ASSERT_NE(it, s.network.end());
  EXPECT_GT(it->rx_bytes, 0u);
  EXPECT_EQ(it->rx_bytes, st.at("rx").at("bytes").get<uint64_t>());
  EXPECT_EQ(it->tx_bytes, st.at("tx").at("bytes").get<uint64_t>());
  EXPECT_EQ(it->drops_in, st.at("rx").at("dropped").get<uint64_t>());
  // ip prints the state in capitals and sysfs in small letters, so it is folded before comparing.
  EXPECT_EQ(it->oper_state, base::FoldLower(j.at("operstate").get<std::string>()));
  EXPECT_TRUE(it->is_up);
  EXPECT_TRUE(std::none_of(s.network.begin(), s.network.end(),
                           [](const NodeNetworkStats& n) { return n.name == "lo"; }));
}

TEST(NodeStatsTest, WireForm) {
  NodeStats s;
  s.cpu_usage = 12.5;
  // Counters left at zero and the empty state must be missing from this entry's JSON, while
  // drops_out, set to 3, must be there.
  s.network = {{.name = "eth0", .is_up = true, .rx_bytes = 1, .tx_bytes = 2, .drops_out = 3}};
  // Raw JSON goes into the output as it is. If it were quoted as a string, peer_id could not be
  // looked up at the end.
  s.mesh_routes = {RawJson{R"({"peer_id":"p1"})"}};
  s.collected_at = Time(std::chrono::seconds(1714557600));
  s.exposure = RawJson{R"({"mode":"normal"})"};
  const auto j = nlohmann::ordered_json::parse(ToJson(s));
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Zero usages are still written, but the unset restart flag, its reason and the package fields
  // are left out.
  const std::vector<std::string> want = {
      "cpu_usage",    "memory_usage", "disk_usage",     "network_rx_bytes",   "network_tx_bytes",
      "network",      "mesh_routes",  "uptime_seconds", "process_started_at", "restart_required_at",
      "collected_at", "exposure"};
  EXPECT_EQ(keys, want);
  EXPECT_EQ(j["network"][0].dump(),
            R"({"name":"eth0","is_up":true,"rx_bytes":1,"tx_bytes":2,"drops_out":3})");
  // An unset time is not left out; it is written as the first day of year 1.
  EXPECT_EQ(j["restart_required_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["collected_at"], "2024-05-01T10:00:00Z");
  EXPECT_EQ(j["mesh_routes"][0]["peer_id"], "p1");
}

}  // namespace
}  // namespace tavelo::control
