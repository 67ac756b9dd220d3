/*
 * Checks how a node's inventory is collected, by laying out a temporary directory like a host's
 * /proc, /sys and /etc and comparing the collected record with the texts written there. The fake
 * host passes its root and a fixed interface list to the collector as sources, so a test can
 * change one input and watch one result. The same sources feed the single probes, the full record,
 * its JSON form and the heartbeat record. The last test passes no sources and compares the real
 * host with command line tools, so it needs those tools installed.
 */
#include "control/node_inventory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace tavelo::control {
namespace {

namespace fs = std::filesystem;

// A host tree with what every step needs; tests add or remove parts.
class FakeHost {
 public:
  // Writes the smallest tree from which a collection succeeds. The second processor block carries
  // another model name, so a parser that let later blocks overwrite earlier ones would report
  // "Other".
  FakeHost() {
    Write("/proc/cpuinfo",
          "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Test CPU @ 2.00GHz\n"
          "cpu MHz\t\t: 1999.999\ncache size\t: 4096 KB\n\nprocessor\t: 1\n"
          "model name\t: Other\n");
    Write("/proc/meminfo", "MemTotal:        2048000 kB\nMemAvailable:    1024000 kB\n");
    Write("/proc/sys/kernel/hostname", "fake-host\n");
    Write("/proc/sys/kernel/osrelease", "6.1.0-test\n");
    Write("/proc/uptime", "123.45 100.00\n");
    Write("/etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12\"\nID=debian\nVERSION_ID=\"12\"\n");
  }
  void Write(const std::string& abs, const std::string& text) {
    const fs::path p = Path(abs);
    fs::create_directories(p.parent_path());
    testing::WriteFile(p, text);
  }
  // The leading slash has to go: joining a path with an absolute one discards the left side, and
  // the tests would then write to the real /proc and /etc.
  fs::path Path(const std::string& abs) const {
    return dir_.path() / fs::path(abs).relative_path();
  }
  // The interface list is captured by copy, so the callback stays valid after this call returns.
  // The root is only a path into this object's directory, so the FakeHost must outlive the
  // sources.
  InventorySources Sources(std::vector<base::NetInterface> nics = {}) const {
    return {.host = {dir_.path()},
            .list_interfaces = [nics] { return Result<std::vector<base::NetInterface>>(nics); }};
  }
  HostRoot host() const { return {dir_.path()}; }

 private:
  testing::TempDir dir_;
};

TEST(NodeInventoryTest, FakeHostFacts) {
  FakeHost h;
  // The file counts in kHz: 2400000 / 1000 gives the 2400.0 MHz expected below, against 1999.999
  // in cpuinfo.
  h.Write("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "2400000\n");
  h.Write("/sys/class/net/tun0/operstate", "unknown\n");
  h.Write("/sys/class/net/eth0/operstate", "down\n");
  h.Write("/sys/class/net/eth0/speed", "1000\n");
  // The device entry is what makes eth0 physical; the directory may be empty.
  fs::create_directories(h.Path("/sys/class/net/eth0/device"));
  // Three interfaces go in and two come out, because the one flagged as loopback is dropped.
  base::NetInterface lo{.index = 1, .name = "lo", .mtu = 65536, .up = true, .loopback = true};
  base::NetInterface eth0{.index = 2,
                          .name = "eth0",
                          .mtu = 1500,
                          .hardware_addr = {0x02, 0xAB, 0, 0, 0, 1},
                          .up = true,
                          .addresses = {{*base::IPAddr::Parse("192.0.2.10"), 24},
                                        {*base::IPAddr::Parse("2001:db8::5"), 64}}};
  // The up flag is not set here, so only the operational state can make tun0 count as up. With
  // eth0, flagged up but operationally down, this shows that either sign is enough.
  base::NetInterface tun0{.index = 3, .name = "tun0", .mtu = 1280};
  auto inv = CollectNodeInventory(h.Sources({lo, eth0, tun0}));
  ASSERT_TRUE(inv.has_value());
  EXPECT_EQ(inv->host.hostname, "fake-host");
  EXPECT_EQ(inv->host.os, "linux");
  EXPECT_EQ(inv->host.kernel, "6.1.0-test");
  EXPECT_EQ(inv->host.platform, "debian");
  EXPECT_EQ(inv->host.os_version, "12");
  // The architecture has no file in the fake tree, so only its presence can be checked.
  EXPECT_FALSE(inv->host.architecture.empty());
  EXPECT_EQ(inv->cpu.model, "Test CPU @ 2.00GHz");
  EXPECT_EQ(inv->cpu.vendor, "GenuineIntel");
  EXPECT_EQ(inv->cpu.cores, 1);
  EXPECT_GE(inv->cpu.threads, 1);
  EXPECT_EQ(inv->cpu.frequency_mhz, 2400.0);  // the frequency driver's maximum wins
  EXPECT_EQ(inv->cpu.cache_size_kb, 4096);
  // 2048000 kB times 1024 is 2097152000 bytes.
  EXPECT_EQ(inv->memory.total_bytes, 2048000u * 1024);
  EXPECT_EQ(inv->memory.speed_mhz, 0);
  // No error-detection driver, no sda.
  EXPECT_EQ(inv->memory.type, "unknown");
  EXPECT_EQ(inv->memory.modules, 0);
  EXPECT_EQ(inv->memory.manufacturer, "unknown");
  EXPECT_EQ(inv->storage.type, "unknown");
  // The reported path is the host's own "/", not the temporary directory that stands for it.
  EXPECT_EQ(inv->storage.root_path, "/");
  ASSERT_EQ(inv->network.size(), 2u);
  const auto& e = inv->network[0];
  EXPECT_EQ(e.name, "eth0");
  EXPECT_EQ(e.mac_address, "02:ab:00:00:00:01");
  EXPECT_EQ(e.ip_addresses, (std::vector<std::string>{"192.0.2.10/24", "2001:db8::5/64"}));
  EXPECT_EQ(e.speed_mbps, 1000);
  EXPECT_EQ(e.oper_state, "down");  // administratively up stays up
  EXPECT_TRUE(e.is_up);
  EXPECT_EQ(e.kind, "physical");
  EXPECT_TRUE(e.is_physical);
  const auto& t = inv->network[1];
  EXPECT_TRUE(t.ip_addresses.empty());
  EXPECT_EQ(t.mac_address, "");
  EXPECT_EQ(t.kind, "tunnel");
  EXPECT_TRUE(t.is_up);  // operational state "unknown"

  // The ordered parser keeps the keys as they were written. The plain one would sort them and make
  // the order checks below meaningless.
  const auto j = nlohmann::ordered_json::parse(ToJson(*inv));
  // The empty address list and the false is_physical are left out, while an empty MAC address and
  // a zero speed are still written.
  EXPECT_EQ(j["network"][1].dump(), R"({"name":"tun0","mac_address":"","mtu":1280,"speed_mbps":0,)"
                                    R"("oper_state":"unknown","is_up":true,"kind":"tunnel"})");
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"collected_at", "host", "cpu", "memory", "storage",
                                            "network"}));
}

TEST(NodeInventoryTest, EdacAndDiskProbes) {
  FakeHost h;
  const std::string mc = "/sys/devices/system/edac/mc/mc0";
  h.Write(mc + "/dimm0/dimm_mem_type", "  Registered-DDR4\n");
  h.Write(mc + "/dimm0/dimm_manufacturer", " Samsung \n");
  h.Write(mc + "/dimm1/dimm_mem_type", "Unbuffered-DDR4\n");
  // A file beside the dimm directories must not be counted as a module: the count below stays at
  // 2.
  h.Write(mc + "/size_mb", "8192\n");
  EXPECT_EQ(detectMemoryType(h.host()), "DDR4");
  EXPECT_EQ(detectMemoryModules(h.host()), 2);
  EXPECT_EQ(detectMemoryManufacturer(h.host()), "Samsung");
  h.Write(mc + "/dimm0/dimm_mem_type", "DDR5\n");
  EXPECT_EQ(detectMemoryType(h.host()), "DDR5");
  // The first module now has an unrecognised type and dimm1 still says DDR4, yet the answer is
  // "unknown": a later module is not used to fill in.
  h.Write(mc + "/dimm0/dimm_mem_type", "LPDDR\n");
  EXPECT_EQ(detectMemoryType(h.host()), "unknown");

  EXPECT_EQ(detectDiskType("/", h.host()), "unknown");
  fs::create_directories(h.Path("/sys/block/nvme0n1"));
  EXPECT_EQ(detectDiskType("/", h.host()), "unknown");  // no sda: NVMe is not looked for
  // With an NVMe device present, 0 means NVMe. Any other number tried here means a rotating disk,
  // and blanks around it do not matter.
  for (auto [rot, want] : {std::pair{"0\n", "NVMe"}, {"1\n", "HDD"}, {" 2 ", "HDD"}}) {
    h.Write("/sys/block/sda/queue/rotational", rot);
    EXPECT_EQ(detectDiskType("/", h.host()), want) << rot;
  }
  // The same 0 without an NVMe device is a plain SSD.
  fs::remove_all(h.Path("/sys/block/nvme0n1"));
  h.Write("/sys/block/sda/queue/rotational", "0");
  EXPECT_EQ(detectDiskType("/", h.host()), "SSD");
}

TEST(NodeInventoryTest, AnyFailedStepGivesNone) {
  struct Case {
    std::string remove;
    // Only the start of the message, which names the failed step; the cause that follows is left
    // open.
    std::string error;
  };
  const Case cases[] = {
      {"/proc/cpuinfo", "collect CPU info: "},
      {"/proc/meminfo", "collect memory info: "},
      {"/proc/sys/kernel/osrelease", "collect OS info: "},
      {"/proc/sys/kernel/hostname", "collect OS info: "},
  };
  for (const auto& c : cases) {
    // A fresh host for each case, so that exactly one file is missing.
    FakeHost h;
    fs::remove(h.Path(c.remove));
    SystemInfoCollector sic;
    auto r = sic.Collect(h.Sources());
    ASSERT_FALSE(r.has_value()) << c.remove;
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    // One failed step costs the whole inventory; no partly filled record is returned.
    EXPECT_FALSE(CollectNodeInventory(h.Sources()).has_value());
  }
  FakeHost h;
  auto sources = h.Sources();
  // The files are complete here and only the interface listing fails. Its own message is kept
  // behind the name of the step.
  sources.list_interfaces = [] { return Result<std::vector<base::NetInterface>>(fail("boom")); };
  SystemInfoCollector sic;
  EXPECT_EQ(sic.Collect(sources).error().message(), "collect network info: boom");
}

TEST(NodeInventoryTest, HostTextsAreCapped) {
  FakeHost h;
  const std::string long_text(5000, 'x');
  h.Write("/etc/os-release", "ID=" + long_text + "\nVERSION_ID=\"" + long_text + "\"\n");
  h.Write("/proc/sys/kernel/hostname", long_text);
  h.Write("/proc/cpuinfo", "processor : 0\nmodel name : " + long_text + "\n");
  h.Write("/sys/devices/system/edac/mc/mc0/dimm0/dimm_manufacturer", long_text);
  // 300 bytes are enough for the name, as the cap can be no larger than that if the check below
  // holds.
  base::NetInterface nic{.index = 2, .name = std::string(300, 'n')};
  auto inv = CollectNodeInventory(h.Sources({nic}));
  ASSERT_TRUE(inv.has_value());
  for (const std::string* s : {&inv->host.platform, &inv->host.os_version, &inv->host.hostname,
                               &inv->cpu.model, &inv->memory.manufacturer, &inv->network[0].name}) {
    // Too long a text is cut to exactly the cap; it is neither dropped nor a reason to fail.
    EXPECT_EQ(s->size(), kHostTextMaxBytes);
  }
}

TEST(NodeInventoryTest, MeshIPv6Proof) {
  NodeInventory inv;
  // The wanted address is on the second interface, behind an IPv4 one and with a prefix length.
  // All interfaces must be searched and "/128" ignored when comparing with the bare address.
  inv.network = {{.name = "eth0", .ip_addresses = {"192.0.2.10/24"}},
                 {.name = "tavelo0", .ip_addresses = {"100.64.0.7/32", "fd74:6176:656c::7/128"}}};
  EXPECT_TRUE(NodeInventoryHasMeshIPv6Address(inv, "fd74:6176:656c::7"));
  EXPECT_FALSE(NodeInventoryHasMeshIPv6Address(inv, "fd74:6176:656c::8"));
  EXPECT_FALSE(NodeInventoryHasMeshIPv6Address(inv, "2001:db8::7"));
}

TEST(NodeInventoryTest, HeartbeatSourceSendsTheRecordAndTheMeshIPv6Proof) {
  FakeHost h;
  base::NetInterface tun{.index = 3,
                         .name = "tavelo0",
                         .mtu = 1280,
                         .up = true,
                         .addresses = {{*base::IPAddr::Parse("fd74:6176:656c::7"), 128}}};
  auto sources = h.Sources({tun});
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  // Both collections below must carry the same collected_at, so the clock is fixed; with a running
  // clock the records could differ.
  sources.now = [at] { return at; };

  auto got = CollectInventoryForHeartbeat("fd74:6176:656c::7", sources);
  ASSERT_TRUE(got.has_value());
  // The wire record of the same inventory; the disk figures are the live file system's and
  // may move between the two collections.
  auto record = nlohmann::json::parse(got->record.text);
  auto direct = nlohmann::json::parse(ToJson(*CollectNodeInventory(sources)));
  // The loop goes over pointers so that the erasing reaches the two records and not copies of
  // them.
  for (auto* j : {&record, &direct}) {
    for (const char* moving : {"used_bytes", "free_bytes"}) (*j)["storage"].erase(moving);
  }
  EXPECT_EQ(record, direct);
  EXPECT_EQ(record["network"][0]["name"], "tavelo0");
  EXPECT_TRUE(got->lists_mesh_ipv6);
  // A missing or empty mesh address only clears the flag; the inventory is still collected.
  EXPECT_FALSE(CollectInventoryForHeartbeat("fd74:6176:656c::8", sources)->lists_mesh_ipv6);
  EXPECT_FALSE(CollectInventoryForHeartbeat("", sources)->lists_mesh_ipv6);

  fs::remove(h.Path("/proc/meminfo"));
  EXPECT_FALSE(CollectInventoryForHeartbeat("fd74:6176:656c::7", sources).has_value());
}

// The real host, compared with hostname, uname -r, ip -o addr, stat -f, free -b and nproc.
TEST(NodeInventoryTest, MatchesHostTools) {
  auto inv = CollectNodeInventory();
  ASSERT_TRUE(inv.has_value());
  // Trailing newlines are cut so that the output compares directly with a field. The lambda
  // returns a value, so it can use EXPECT but not ASSERT, which needs a void function.
  auto out = [](std::vector<std::string> argv) {
    auto r = testing::Run(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  };
  EXPECT_EQ(inv->host.hostname, out({"hostname"}));
  EXPECT_EQ(inv->host.kernel, out({"uname", "-r"}));
  EXPECT_EQ(inv->cpu.threads, std::stoi(out({"nproc"})));
  EXPECT_EQ(inv->storage.filesystem, out({"stat", "-f", "-c", "%T", "/"}));
  std::istringstream st(out({"stat", "-f", "-c", "%b %s", "/"}));
  uint64_t blocks = 0, bsize = 0;
  st >> blocks >> bsize;
  EXPECT_EQ(inv->storage.total_bytes, blocks * bsize);
  std::istringstream fr(out({"free", "-b"}));
  std::string line, label;
  // The first line of free holds column titles. The next begins with a label, and the total is the
  // number right after it.
  std::getline(fr, line);
  fr >> label;
  uint64_t mem_total = 0;
  fr >> mem_total;
  EXPECT_EQ(inv->memory.total_bytes, mem_total);

  // "ip -o addr" lines: "<index>: <name> inet <cidr> ..."; loopback left out.
  std::map<std::string, std::vector<std::string>> want;
  std::vector<std::string> order;
  std::istringstream addrs(out({"ip", "-o", "addr"}));
  // Each address has its own line, so an interface with several addresses appears several times
  // and its list grows in the order printed.
  while (std::getline(addrs, line)) {
    std::istringstream f(line);
    std::string index, name, family, cidr;
    f >> index >> name >> family >> cidr;
    if (name == "lo") continue;
    if (!want.count(name)) order.push_back(name);
    want[name].push_back(cidr);
  }
  std::map<std::string, std::vector<std::string>> got;
  for (const auto& nic : inv->network) {
    EXPECT_NE(nic.name, "lo");
    // Interfaces without an address have no line in the tool's output, so they are left out here
    // too, or the maps would differ.
    if (!nic.ip_addresses.empty()) got[nic.name] = nic.ip_addresses;
  }
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace tavelo::control
