/*
 * Takes a snapshot of the host's hardware, system and network and turns it into JSON for the
 * heartbeat. CollectInventoryForHeartbeat drives it: a fresh SystemInfoCollector is filled step by
 * step from procfs, sysfs, statfs and the interface list, then copied into a NodeInventory, which
 * is written as JSON and searched for the mesh IPv6 address. A step that returns an error ends the
 * whole pass without an inventory, while details that are merely absent become empty, 0 or
 * "unknown". File paths go through HostRoot, and the clock and interface list can be replaced
 * through InventorySources.
 */
#include "control/node_inventory.h"

#include <sched.h>
#include <sys/statfs.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>

#include "base/file.h"
#include "base/json/json_writer.h"
#include "base/text.h"
#include "control/node_stats.h"
#include "core/mesh_addressing.h"
#include "metrics/host_readings.h"

namespace tavelo::control {

namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
constexpr std::string_view kEdacDir = "/sys/devices/system/edac/mc/mc0";

// Logical CPUs this process may use, counted when it starts.
int32_t CountUsableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
  return CPU_COUNT(&set);
}
// Fixed once during static initialisation, so a later change of the CPU affinity does not show up.
// It is 0 when the mask could not be read.
const int32_t kThreadsAtStart = CountUsableCPUs();

std::string Cap(std::string_view s) {
  return std::string(base::CapText(base::TrimSpace(s), kHostTextMaxBytes));
}

uint64_t GiBToBytes(double gib) {
  // Written as a negated test so that NaN is caught along with zero and negatives; converting NaN
  // or a value at or below -1 to an unsigned integer is undefined.
  if (!(gib > 0)) return 0;
  return static_cast<uint64_t>(gib * kGiB);
}

std::optional<int64_t> ParseInt(std::string_view s, int base = 10) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // Only a leading number is needed, as the end pointer is not checked: "512 KB" gives 512. A "0x"
  // prefix is not understood even with base 16 and would parse as 0, so callers strip it first.
  if (ec != std::errc() || s.empty()) return std::nullopt;
  return v;
}

std::string ArmImplementer(int64_t code) {
  static const std::map<int64_t, std::string_view> names = {
      {0x41, "ARM"},    {0x42, "Broadcom"}, {0x43, "Cavium"},  {0x48, "HiSilicon"},
      {0x4e, "NVIDIA"}, {0x51, "Qualcomm"}, {0x53, "Samsung"}, {0x56, "Marvell"},
      {0x61, "Apple"},  {0x69, "Intel"}};
  auto it = names.find(code);
  return it != names.end() ? std::string(it->second) : "";
}

std::string ArmPart(int64_t code) {
  static const std::map<int64_t, std::string_view> names = {
      {0xb76, "ARM1176"},    {0xc07, "Cortex-A7"},  {0xc08, "Cortex-A8"},  {0xc09, "Cortex-A9"},
      {0xc0d, "Cortex-A12"}, {0xc0f, "Cortex-A15"}, {0xc0e, "Cortex-A17"}, {0xd03, "Cortex-A53"},
      {0xd04, "Cortex-A35"}, {0xd05, "Cortex-A55"}, {0xd07, "Cortex-A57"}, {0xd08, "Cortex-A72"},
      {0xd09, "Cortex-A73"}, {0xd0a, "Cortex-A75"}, {0xd0b, "Cortex-A76"}};
  auto it = names.find(code);
  return it != names.end() ? std::string(it->second) : "";
}

// "key : value" lines of the first processor entry of a cpuinfo text; empty without one.
std::map<std::string, std::string> FirstProcessorEntry(std::string_view text) {
  std::map<std::string, std::string> entry;
  bool in_entry = false;
  for (std::string_view line : base::Split(text, '\n')) {
    if (base::TrimSpace(line).empty()) {
      // Blank lines before the entry are skipped; the first one after it ends the entry, so
      // further processors are not read.
      if (in_entry) break;
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key(base::TrimSpace(line.substr(0, colon)));
    std::string value(base::TrimSpace(line.substr(colon + 1)));
    if (key == "processor") in_entry = true;
    // Lines ahead of the first "processor" key are dropped, and emplace keeps the first value when
    // a key repeats.
    if (in_entry) entry.emplace(std::move(key), std::move(value));
  }
  return entry;
}

// KEY=value lines of an os-release file, quotes removed.
std::map<std::string, std::string> ReadOSRelease(const HostRoot& host) {
  std::map<std::string, std::string> out;
  auto text = base::ReadFile(host.Path("/etc/os-release"));
  // The second path is tried only when the first cannot be read; the two files are never merged.
  if (!text) text = base::ReadFile(host.Path("/usr/lib/os-release"));
  if (!text) return out;
  for (std::string_view line : base::Split(*text, '\n')) {
    line = base::TrimSpace(line);
    const size_t eq = line.find('=');
    if (line.empty() || line.front() == '#' || eq == std::string_view::npos) continue;
    std::string_view value = line.substr(eq + 1);
    // The size check keeps a lone quote character from counting as both ends of a pair. Quotes
    // that do not match stay in the value, and backslash escapes are left as they are.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    out[std::string(line.substr(0, eq))] = Cap(value);
  }
  return out;
}

Result<void> CollectCPUInfo(SystemInfoCollector& c, const HostRoot& host) {
  auto text = base::ReadFile(host.Path("/proc/cpuinfo"));
  if (!text) return std::unexpected(text.error());
  // Set before the entry is examined, so a cpuinfo text without a processor entry still succeeds
  // and reports the thread count.
  c.CPUThreads = kThreadsAtStart;
  auto e = FirstProcessorEntry(*text);
  if (e.empty()) return {};
  // Indexing the map with a missing key yields an empty string, which the code below relies on: an
  // absent field simply leads to an empty or unparsed value.
  c.CPUModel = Cap(e.count("model name") ? e["model name"] : e["Processor"]);
  c.CPUVendor = Cap(e["vendor_id"]);
  // ARM kernels give hexadecimal codes instead of names. "0x41" loses its prefix, parses as 65 and
  // maps to "ARM"; a missing key becomes "" and gives nullopt.
  if (auto impl = ParseInt(
          e["CPU implementer"].starts_with("0x") ? e["CPU implementer"].substr(2) : "", 16)) {
    // A vendor_id from cpuinfo takes precedence over the name derived from the code.
    if (c.CPUVendor.empty()) c.CPUVendor = ArmImplementer(*impl);
  }
  if (auto part = ParseInt(e["CPU part"].starts_with("0x") ? e["CPU part"].substr(2) : "", 16)) {
    // Puts the core's name in front of a model text that lacks it: part 0xd08 with model "ARMv8
    // Processor" becomes "Cortex-A72 (ARMv8 Processor)". Unknown parts leave the model alone.
    if (std::string name = ArmPart(*part);
        !name.empty() && c.CPUModel.find(name) == std::string::npos) {
      c.CPUModel = c.CPUModel.empty() ? name : name + " (" + c.CPUModel + ")";
      // Capped a second time because the added name can push an already capped model over the
      // limit.
      c.CPUModel = Cap(c.CPUModel);
    }
  }
  const std::string cpu = "cpu" + e["processor"];
  // Prefers the maximum frequency from sysfs, given in kHz: 1800000 becomes 1800 MHz. The "cpu
  // MHz" line of cpuinfo is used only when that file gives no number.
  if (auto khz = agentReadSysfsUint(host.Path("/sys/devices/system/cpu") / cpu /
                                    "cpufreq/cpuinfo_max_freq")) {
    c.CPUMhz = static_cast<double>(*khz) / 1000.0;
  } else if (!e["cpu MHz"].empty()) {
    c.CPUMhz = std::strtod(e["cpu MHz"].c_str(), nullptr);
  }
  // Cuts at the first space, so "8192 KB" gives 8192. With no such line the text is empty, nothing
  // parses and the field keeps its value.
  if (auto kb = ParseInt(e["cache size"].substr(0, e["cache size"].find(' ')))) {
    c.CPUCacheSize = static_cast<int32_t>(*kb);
  }
  c.CPUCores = 1;  // one core per processor entry
  return {};
}

Result<void> CollectMemoryInfo(SystemInfoCollector& c, const HostRoot& host) {
  auto mem = ReadHostMemory(host);
  if (!mem) return fail("read " + host.Path("/proc/meminfo").string() + ": no memory summary");
  // Dividing by a power of two only changes a double's exponent, so GiBToBytes later restores the
  // exact byte count for totals up to 2^53.
  c.MemoryTotalGB = static_cast<double>(mem->total_bytes) / kGiB;
  c.MemoryType = detectMemoryType(host);
  c.MemorySpeedMHz = 0;
  c.MemoryModules = detectMemoryModules(host);
  c.MemoryManufacturer = detectMemoryManufacturer(host);
  return {};
}

Result<void> CollectOSInfo(SystemInfoCollector& c, const HostRoot& host) {
  auto hostname = base::ReadFile(host.Path("/proc/sys/kernel/hostname"));
  if (!hostname) return std::unexpected(hostname.error());
  auto kernel = base::ReadFile(host.Path("/proc/sys/kernel/osrelease"));
  if (!kernel) return std::unexpected(kernel.error());
  auto uptime = base::ReadFile(host.Path("/proc/uptime"));
  if (!uptime) return std::unexpected(uptime.error());
  // Unlike the kernel files above, os-release is optional: without it, or without a key, the
  // version and platform are empty and collection goes on.
  auto release = ReadOSRelease(host);
  c.OSName = std::string(metrics::BuildOS());
  c.OSVersion = release["VERSION_ID"];
  c.OSKernel = Cap(*kernel);
  c.OSArchitecture = std::string(metrics::BuildArch());
  c.OSPlatform = release["ID"];
  c.OSHostname = Cap(*hostname);
  return {};
}

Result<void> CollectDiskInfo(SystemInfoCollector& c, const HostRoot& host) {
  struct statfs fs {};
  // Measures the filesystem that holds the root folder, so under a fake tree the figures are those
  // of the disk the tree lies on.
  if (::statfs(host.root.c_str(), &fs) != 0) {
    return fail("statfs " + host.root.string() + ": " + std::strerror(errno));
  }
  const double bsize = static_cast<double>(fs.f_bsize);
  c.DiskTotalGB = static_cast<double>(fs.f_blocks) * bsize / kGiB;
  c.DiskUsedGB = static_cast<double>(fs.f_blocks - fs.f_bfree) * bsize / kGiB;
  // f_bavail leaves out blocks reserved for privileged users, whereas the used figure is based on
  // f_bfree. With 1000 blocks, 100 free and 50 available, used is 900 and free is 50, so the two
  // need not add up to the total.
  c.DiskFreeGB = static_cast<double>(fs.f_bavail) * bsize / kGiB;
  c.DiskFilesystem = fileSystemTypeName(static_cast<int64_t>(fs.f_type));
  c.DiskType = detectDiskType("/", host);
  return {};
}

Result<void> CollectNetworkInfo(SystemInfoCollector& c, const InventorySources& src) {
  auto list = src.list_interfaces ? src.list_interfaces() : base::ListNetInterfaces();
  if (!list) return std::unexpected(list.error());
  for (const auto& nif : *list) {
    if (nif.name == "lo" || nif.name.starts_with("Loopback")) continue;
    NetworkInterfaceInfo info;
    // The sysfs lookups take the uncapped name, since a shortened one would point at another
    // folder; only the recorded name is capped.
    const auto kind = classifyInterface(nif.name, src.host);
    info.Kind = kind.kind;
    info.IsPhysical = kind.physical;
    info.SpeedMbps = agentInterfaceSpeedMbps(nif.name, src.host);
    info.IsUp = nif.up;
    info.Name = Cap(nif.name);
    info.MACAddress = nif.HardwareAddrText();
    info.MTU = nif.mtu;
    if (auto state = agentInterfaceOperState(nif.name, src.host)) {
      info.OperState = *state;
      // The state can only raise IsUp, never clear it. "unknown" counts as up because drivers that
      // do not report a state leave that value while the link works.
      if (*state == "up" || *state == "unknown") info.IsUp = true;
    }
    for (const auto& a : nif.addresses) info.IPAddresses.push_back(a.CIDR());
    // Appends to whatever the collector already holds; CollectNodeInventory therefore starts each
    // pass with a new one.
    c.NetworkInterfaces.push_back(std::move(info));
  }
  return {};
}

}  // namespace

std::string detectMemoryType(const HostRoot& host) {
  auto text = base::ReadFile(host.Path(kEdacDir) / "dimm0/dimm_mem_type");
  if (!text) return "unknown";
  std::string_view t = base::TrimSpace(*text);
  // Looks for the type inside a longer text, so "Registered-DDR4" gives "DDR4". Only dimm0 is
  // read, and its type stands for all modules.
  for (std::string_view type : {"DDR5", "DDR4", "DDR3"}) {
    if (t.find(type) != std::string_view::npos) return std::string(type);
  }
  return "unknown";
}

int32_t detectMemoryModules(const HostRoot& host) {
  std::error_code ec;
  std::filesystem::directory_iterator it(host.Path(kEdacDir), ec);
  // A host without this EDAC folder reports 0 modules, which means not known rather than no
  // memory.
  if (ec) return 0;
  int32_t n = 0;
  for (const auto& entry : it) {
    if (entry.path().filename().string().starts_with("dimm")) ++n;
  }
  return n;
}

std::string detectMemoryManufacturer(const HostRoot& host) {
  auto text = base::ReadFile(host.Path(kEdacDir) / "dimm0/dimm_manufacturer");
  if (!text) return "unknown";
  // A readable but blank file gives an empty string, not "unknown".
  return Cap(*text);
}

std::string detectDiskType(std::string_view, const HostRoot& host) {
  auto text = base::ReadFile(host.Path("/sys/block/sda/queue/rotational"));
  if (!text) return "unknown";
  // The rotational flag decides first: anything but "0" is "HDD". The NVMe entry is looked at only
  // after a "0".
  if (base::TrimSpace(*text) != "0") return "HDD";
  std::error_code ec;
  return std::filesystem::exists(host.Path("/sys/block/nvme0n1"), ec) ? "NVMe" : "SSD";
}

std::string fileSystemTypeName(int64_t magic) {
  static const std::map<int64_t, std::string_view> names = {
      {0xEF53, "ext2/ext3"},  {0x58465342, "xfs"},       {0x9123683E, "btrfs"},
      {0x01021994, "tmpfs"},  {0x794C7630, "overlayfs"}, {0x73717368, "squashfs"},
      {0xF2F52010, "f2fs"},   {0x4D44, "msdos"},         {0x6969, "nfs"},
      {0x2FC12FC1, "zfs"},    {0x65735546, "fuseblk"},   {0x858458F6, "ramfs"},
      {0x28CD3D45, "cramfs"}, {0x3153464A, "jfs"},       {0x52654973, "reiserfs"},
      {0x5346544E, "ntfs"},   {0x2011BAB0, "exfat"},     {0x9660, "isofs"},
      {0x15013346, "udf"},    {0xFF534D42, "cifs"},      {0x01021997, "v9fs"},
      {0x9FA0, "proc"},       {0x62656572, "sysfs"},     {0x63677270, "cgroup2fs"},
      {0x27E0EB, "cgroupfs"}, {0xCAFE4A11, "bpf_fs"},    {0x64626720, "debugfs"}};
  // Where the filesystem type is a signed 32-bit value, magics with the top bit set, such as
  // 0x9123683E, arrive sign-extended and negative. The mask brings them back to the table's form;
  // numbers not listed give an empty string.
  auto it = names.find(magic & 0xFFFFFFFF);
  return it != names.end() ? std::string(it->second) : "";
}

Result<void> SystemInfoCollector::Collect(const InventorySources& src) {
  // The steps stop at the first error, leaving the fields of earlier steps filled, so a collector
  // must not be used after a failed Collect.
  if (auto r = CollectCPUInfo(*this, src.host); !r) return fail(r.error(), "collect CPU info");
  if (auto r = CollectMemoryInfo(*this, src.host); !r)
    return fail(r.error(), "collect memory info");
  if (auto r = CollectOSInfo(*this, src.host); !r) return fail(r.error(), "collect OS info");
  if (auto r = CollectDiskInfo(*this, src.host); !r) return fail(r.error(), "collect disk info");
  if (auto r = CollectNetworkInfo(*this, src); !r) return fail(r.error(), "collect network info");
  // Never measured here.
  GPUCount = 0;
  GPUModels.clear();
  BatteryPresent = false;
  return {};
}

std::optional<NodeInventory> CollectNodeInventory(const InventorySources& src) {
  SystemInfoCollector c;
  // All or nothing: the error text is dropped here and the caller sees only nullopt.
  if (!c.Collect(src)) return std::nullopt;
  NodeInventory inv;
  inv.collected_at = src.now ? src.now() : std::chrono::system_clock::now();
  // These lists fill the structs by position. Many neighbours share a type, so reordering fields
  // in a struct would swap values without a compile error.
  inv.host = {c.OSHostname, c.OSName, c.OSVersion, c.OSKernel, c.OSArchitecture, c.OSPlatform};
  inv.cpu = {c.CPUModel, c.CPUVendor, c.CPUCores, c.CPUThreads, c.CPUMhz, c.CPUCacheSize};
  inv.memory = {GiBToBytes(c.MemoryTotalGB), c.MemoryType, c.MemorySpeedMHz, c.MemoryModules,
                c.MemoryManufacturer};
  inv.storage = {"/",
                 c.DiskType,
                 c.DiskFilesystem,
                 GiBToBytes(c.DiskTotalGB),
                 GiBToBytes(c.DiskUsedGB),
                 GiBToBytes(c.DiskFreeGB)};
  for (const auto& n : c.NetworkInterfaces) {
    inv.network.push_back({n.Name, n.MACAddress, n.IPAddresses, n.MTU, n.SpeedMbps, n.OperState,
                           n.IsUp, n.Kind, n.IsPhysical});
  }
  if (inv.host.architecture.empty()) inv.host.architecture = std::string(metrics::BuildArch());
  return inv;
}

// Gathers one address list per interface and leaves the comparison to core; the entries are in the
// CIDR form that CollectNetworkInfo stored.
bool NodeInventoryHasMeshIPv6Address(const NodeInventory& inventory, std::string_view ip) {
  std::vector<std::vector<std::string>> lists;
  for (const auto& nic : inventory.network) lists.push_back(nic.ip_addresses);
  return core::AddressListsHaveMeshIPv6(lists, ip);
}

std::optional<CollectedInventory> CollectInventoryForHeartbeat(std::string_view mesh_ipv6,
                                                               const InventorySources& sources) {
  auto inventory = CollectNodeInventory(sources);
  if (!inventory) return std::nullopt;
  // The JSON and the mesh address flag come from the same snapshot, so they cannot disagree.
  return CollectedInventory{RawJson{ToJson(*inventory)},
                            NodeInventoryHasMeshIPv6Address(*inventory, mesh_ipv6)};
}

// Writes one complete object into the given writer. Host, cpu, memory and storage keys are always
// present, even when empty or 0, while the network part leaves out empty values, so a reader must
// take a missing key there as empty or false.
void WriteJson(base::JsonWriter& w, const NodeInventory& inv) {
  w.BeginObject();
  w.Key("collected_at").Time(inv.collected_at);
  w.Key("host").BeginObject();
  w.Key("hostname").String(inv.host.hostname);
  w.Key("os").String(inv.host.os);
  w.Key("os_version").String(inv.host.os_version);
  w.Key("kernel").String(inv.host.kernel);
  w.Key("architecture").String(inv.host.architecture);
  w.Key("platform").String(inv.host.platform);
  w.EndObject();
  w.Key("cpu").BeginObject();
  w.Key("model").String(inv.cpu.model);
  w.Key("vendor").String(inv.cpu.vendor);
  w.Key("cores").Int(inv.cpu.cores);
  w.Key("threads").Int(inv.cpu.threads);
  w.Key("frequency_mhz").Double(inv.cpu.frequency_mhz);
  w.Key("cache_size_kb").Int(inv.cpu.cache_size_kb);
  w.EndObject();
  w.Key("memory").BeginObject();
  w.Key("total_bytes").Uint(inv.memory.total_bytes);
  w.Key("type").String(inv.memory.type);
  w.Key("speed_mhz").Int(inv.memory.speed_mhz);
  w.Key("modules").Int(inv.memory.modules);
  w.Key("manufacturer").String(inv.memory.manufacturer);
  w.EndObject();
  w.Key("storage").BeginObject();
  w.Key("root_path").String(inv.storage.root_path);
  w.Key("type").String(inv.storage.type);
  w.Key("filesystem").String(inv.storage.filesystem);
  w.Key("total_bytes").Uint(inv.storage.total_bytes);
  w.Key("used_bytes").Uint(inv.storage.used_bytes);
  w.Key("free_bytes").Uint(inv.storage.free_bytes);
  w.EndObject();
  if (!inv.network.empty()) {
    w.Key("network").BeginArray();
    for (const auto& n : inv.network) {
      w.BeginObject();
      w.Key("name").String(n.name);
      w.Key("mac_address").String(n.mac_address);
      if (!n.ip_addresses.empty()) {
        w.Key("ip_addresses").BeginArray();
        for (const auto& a : n.ip_addresses) w.String(a);
        w.EndArray();
      }
      w.Key("mtu").Int(n.mtu);
      w.Key("speed_mbps").Int(n.speed_mbps);
      if (!n.oper_state.empty()) w.Key("oper_state").String(n.oper_state);
      w.Key("is_up").Bool(n.is_up);
      if (!n.kind.empty()) w.Key("kind").String(n.kind);
      // Written only when true; the is_up key above is written either way.
      if (n.is_physical) w.Key("is_physical").Bool(true);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

std::string ToJson(const NodeInventory& inv) {
  base::JsonWriter w;
  WriteJson(w, inv);
  return w.Take();
}

}  // namespace tavelo::control
