// Small readers of the host's network telemetry shared by the node statistics and the host
// inventory: trimmed sysfs values, an interface's operational state and link speed, and the
// kind of an interface judged by its name and sysfs entries. Host files are read under a
// root that tests point at fake trees.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavelo::control {

// Longest text taken from a host file or interface name into a coordinator record.
inline constexpr size_t kHostTextMaxBytes = 256;

// Kernel and system files are read under `root` ("/" on a real host).
struct HostRoot {
  std::filesystem::path root = "/";
  // `abs` ("/sys/class/net") under the root.
  std::filesystem::path Path(std::string_view abs) const;
};

// The file's whole text trimmed and capped; none when unreadable or empty after trimming.
std::optional<std::string> agentReadSysfsString(const std::filesystem::path& path);
// agentReadSysfsString parsed as an unsigned 64-bit decimal; none on any failure.
std::optional<uint64_t> agentReadSysfsUint(const std::filesystem::path& path);
// "/sys/class/net/<name>/operstate"; none for an empty name or an unreadable file.
std::optional<std::string> agentInterfaceOperState(std::string_view name,
                                                   const HostRoot& host = {});
// "/sys/class/net/<name>/speed" when it reads above 0, else 0 (-1 and unreadable give 0).
int32_t agentInterfaceSpeedMbps(std::string_view name, const HostRoot& host = {});

struct InterfaceKind {
  std::string kind;  // "tunnel", "bridge", "veth", "physical", "virtual"; "" for no name
  bool physical = false;
};
InterfaceKind classifyInterface(std::string_view name, const HostRoot& host = {});

}  // namespace tavelo::control
