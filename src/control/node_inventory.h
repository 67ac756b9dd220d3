// The host inventory the heartbeat sends now and then: host name, distribution and kernel,
// CPU, memory (with the error-detection driver's module facts), the root file system and every
// non-loopback interface with its addresses. `SystemInfoCollector` gathers the facts in five
// steps; CollectNodeInventory copies them into the wire record, or gives none when a step
// fails. Texts read from the host are capped before they go into the record.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/net/net_interfaces.h"
#include "base/result.h"
#include "control/coordinator_records.h"
#include "control/network_telemetry.h"
#include "control/record_time.h"

namespace tavelo::control {

struct NodeInventoryHost {
  std::string hostname;
  std::string os;
  std::string os_version;
  std::string kernel;
  std::string architecture;
  std::string platform;
};

struct NodeInventoryCPU {
  std::string model;
  std::string vendor;
  int32_t cores = 0;
  int32_t threads = 0;
  double frequency_mhz = 0;
  int32_t cache_size_kb = 0;
};

struct NodeInventoryMemory {
  uint64_t total_bytes = 0;
  std::string type;
  int32_t speed_mhz = 0;
  int32_t modules = 0;
  std::string manufacturer;
};

struct NodeInventoryStorage {
  std::string root_path;
  std::string type;
  std::string filesystem;
  uint64_t total_bytes = 0;
  uint64_t used_bytes = 0;
  uint64_t free_bytes = 0;
};

struct NodeInventoryNetworkNIC {
  std::string name;
  std::string mac_address;
  std::vector<std::string> ip_addresses;  // optional
  int32_t mtu = 0;
  int32_t speed_mbps = 0;
  std::string oper_state;  // optional
  bool is_up = false;
  std::string kind;          // optional
  bool is_physical = false;  // optional
};

struct NodeInventory {
  Time collected_at = kZeroTime;
  NodeInventoryHost host;
  NodeInventoryCPU cpu;
  NodeInventoryMemory memory;
  NodeInventoryStorage storage;
  std::vector<NodeInventoryNetworkNIC> network;  // optional
};

struct NetworkInterfaceInfo {
  std::string Name;
  std::string MACAddress;
  std::vector<std::string> IPAddresses;
  int32_t MTU = 0;
  int32_t SpeedMbps = 0;
  std::string OperState;
  bool IsUp = false;
  std::string Kind;
  bool IsPhysical = false;
};

// Where the inventory looks: files under `host`, the file-system statistics of its root, and
// the interface list (the kernel's by default).
struct InventorySources {
  HostRoot host;
  std::function<Result<std::vector<base::NetInterface>>()> list_interfaces;
  std::function<Time()> now;
};

class SystemInfoCollector {
 public:
  std::string CPUModel;
  int32_t CPUCores = 0;
  int32_t CPUThreads = 0;
  double CPUMhz = 0;
  int32_t CPUCacheSize = 0;
  std::string CPUVendor;
  double MemoryTotalGB = 0;
  std::string MemoryType;
  int32_t MemorySpeedMHz = 0;
  int32_t MemoryModules = 0;
  std::string MemoryManufacturer;
  std::string OSName, OSVersion, OSKernel, OSArchitecture, OSPlatform, OSHostname;
  double DiskTotalGB = 0, DiskUsedGB = 0, DiskFreeGB = 0;
  std::string DiskType, DiskFilesystem;
  std::vector<NetworkInterfaceInfo> NetworkInterfaces;
  int32_t GPUCount = 0;
  std::vector<std::string> GPUModels;
  bool BatteryPresent = false;
  double BatteryPercent = 0;
  bool BatteryIsCharging = false;

  // The five steps in order; the first failure is returned as "collect CPU info: ...",
  // "collect memory info: ...", "collect OS info: ...", "collect disk info: ..." or
  // "collect network info: ...".
  Result<void> Collect(const InventorySources& sources = {});
};

std::string detectMemoryType(const HostRoot& host = {});
int32_t detectMemoryModules(const HostRoot& host = {});
std::string detectMemoryManufacturer(const HostRoot& host = {});
// Looks at the first SCSI-style disk whatever `path` names.
std::string detectDiskType(std::string_view path, const HostRoot& host = {});
// The name of a file-system magic number as stat -f names it; "" for one without a name.
std::string fileSystemTypeName(int64_t magic);

// The inventory, or none when any collection step fails.
std::optional<NodeInventory> CollectNodeInventory(const InventorySources& sources = {});

// Whether some interface of the inventory carries the mesh IPv6 address `ip`.
bool NodeInventoryHasMeshIPv6Address(const NodeInventory& inventory, std::string_view ip);

void WriteJson(base::JsonWriter& w, const NodeInventory& inventory);
std::string ToJson(const NodeInventory& inventory);

// One collected host inventory and whether it lists the node's mesh IPv6 address.
struct CollectedInventory {
  RawJson record;
  bool lists_mesh_ipv6 = false;
};
// The heartbeat's inventory source: the inventory in its wire form and whether it lists
// `mesh_ipv6`; none when a collection step fails (the beat then tries again).
std::optional<CollectedInventory> CollectInventoryForHeartbeat(
    std::string_view mesh_ipv6, const InventorySources& sources = {});

}  // namespace tavelo::control
