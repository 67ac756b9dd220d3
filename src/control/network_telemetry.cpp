/*
 * Reads facts about network interfaces from sysfs below a HostRoot and sorts interfaces into
 * kinds. The readers build on one another: a raw file becomes trimmed, capped text, then a checked
 * number, and a failure on the way ends as nullopt or, for the link speed, as 0. classifyInterface
 * judges by name first and looks into sysfs only for names it does not recognise.
 */
#include "control/network_telemetry.h"

#include <charconv>
#include <limits>

#include "base/file.h"
#include "base/text.h"

namespace tavelo::control {

namespace {

std::filesystem::path InterfaceDir(const HostRoot& host, std::string_view name) {
  return host.Path("/sys/class/net") / std::string(name);
}

bool EntryExists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

}  // namespace

std::filesystem::path HostRoot::Path(std::string_view abs) const {
  // relative_path drops the leading slash; joining an absolute path would replace the root instead
  // of extending it.
  return root / std::filesystem::path(abs).relative_path();
}

std::optional<std::string> agentReadSysfsString(const std::filesystem::path& path) {
  auto text = base::ReadFile(path);
  if (!text) return std::nullopt;
  std::string_view t = base::CapText(base::TrimSpace(*text), kHostTextMaxBytes);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<uint64_t> agentReadSysfsUint(const std::filesystem::path& path) {
  auto text = agentReadSysfsString(path);
  if (!text || !base::IsASCIIDigits(*text)) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  // Digits alone can still overflow: 18446744073709551616 is out of range and gives nullopt.
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return v;
}

std::optional<std::string> agentInterfaceOperState(std::string_view name, const HostRoot& host) {
  if (name.empty()) return std::nullopt;
  return agentReadSysfsString(InterfaceDir(host, name) / "operstate");
}

int32_t agentInterfaceSpeedMbps(std::string_view name, const HostRoot& host) {
  if (name.empty()) return 0;
  auto v = agentReadSysfsUint(InterfaceDir(host, name) / "speed");
  if (!v || *v == 0 || *v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return 0;
  return static_cast<int32_t>(*v);
}

InterfaceKind classifyInterface(std::string_view name, const HostRoot& host) {
  if (name.empty()) return {};
  const std::string n = base::FoldLower(name);
  auto starts = [&](std::string_view p) { return n.starts_with(p); };
  auto has = [&](std::string_view p) { return n.find(p) != std::string::npos; };
  if (has("tailscale") || starts("wireguard") || starts("wg") || starts("tun") || starts("tap") ||
      starts("zerotier") || starts("hamachi")) {
    return {"tunnel", false};
  }
  // "vEthernet" names must be caught here, because the folded text also starts with "veth" and
  // would match the next test.
  if (starts("docker") || starts("br-") || has("vethernet") || has("hyper-v")) {
    return {"bridge", false};
  }
  if (starts("veth")) return {"veth", false};
  const auto dir = InterfaceDir(host, name);
  // Interfaces backed by a device have this sysfs entry; ones made purely in software lack it.
  if (EntryExists(dir / "device")) return {"physical", true};
  if (EntryExists(dir / "bridge")) return {"bridge", false};
  return {"virtual", false};
}

}  // namespace tavelo::control
