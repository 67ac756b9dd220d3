/*
 * Gathers labelled identifiers from files under a root folder into a set and hashes them into one
 * text. Sources that cannot be read are left out without an error, so the result depends on what
 * the process may read. Labels, prefix, order and separators all enter the hash, so changing one
 * gives known hosts a new fingerprint.
 */
#include "control/host_fingerprint.h"

#include <algorithm>
#include <sstream>
#include <string_view>

#include "base/crypto/crypto.h"
#include "base/file.h"
#include "base/text.h"

namespace tavelo::control {

namespace {

// The leading slash must go, because joining an absolute path would discard `root`: "/tmp/t" and
// "/etc/machine-id" give "/tmp/t/etc/machine-id".
std::filesystem::path Under(const std::filesystem::path& root, std::string_view abs) {
  return root / std::filesystem::path(abs).relative_path();
}

void AddComponent(std::set<std::string>& out, std::string_view label, std::string_view value) {
  std::string c(base::TrimSpace(std::string(label) + std::string(value)));
  if (!value.empty() && !c.empty()) out.insert(std::move(c));
}

}  // namespace

std::string ReadSysfsStringTrimmed(const std::filesystem::path& path) {
  auto content = base::ReadFile(path);
  if (!content) return "";
  return std::string(base::TrimSpace(*content));
}

void AddHostFingerprintSources(std::set<std::string>& out, const std::filesystem::path& root) {
  std::string machine_id = ReadSysfsStringTrimmed(Under(root, "/etc/machine-id"));
  if (machine_id.empty())
    machine_id = ReadSysfsStringTrimmed(Under(root, "/var/lib/dbus/machine-id"));
  AddComponent(out, "machine-id:", machine_id);
  AddComponent(out, "dmi-product-uuid:",
               ReadSysfsStringTrimmed(Under(root, "/sys/class/dmi/id/product_uuid")));
  AddComponent(out, "dmi-board-serial:",
               ReadSysfsStringTrimmed(Under(root, "/sys/class/dmi/id/board_serial")));

  std::string pkg = ReadSysfsStringTrimmed(
      Under(root, "/sys/devices/system/cpu/cpu0/topology/physical_package_id"));
  // The package id wins; the model name is read only without one, so a run adds at most one CPU
  // component.
  if (!pkg.empty()) {
    AddComponent(out, "cpu-pkg-id:", pkg);
    return;
  }
  std::string cpuinfo = ReadSysfsStringTrimmed(Under(root, "/proc/cpuinfo"));
  std::istringstream lines(cpuinfo);
  for (std::string line; std::getline(lines, line);) {
    std::string_view t = base::TrimSpace(line);
    if (!t.starts_with("model name")) continue;
    // The separator after the label stays: the component keeps its ": ".
    AddComponent(out, "cpu-model:", base::TrimSpace(t.substr(10)));
    break;
  }
}

std::vector<std::string> EnrollmentHostFingerprintComponents(const std::filesystem::path& root) {
  std::set<std::string> set;
  AddHostFingerprintSources(set, root);
  return {set.begin(), set.end()};
}

// Duplicates are kept here. "b", " " and "a" give "hostfp:hardware\na\nb", with no final newline.
std::string EnrollmentHostFingerprintFromComponents(std::vector<std::string> components) {
  std::vector<std::string> kept;
  for (auto& c : components) {
    std::string t(base::TrimSpace(c));
    if (!t.empty()) kept.push_back(std::move(t));
  }
  std::sort(kept.begin(), kept.end());
  std::string canonical = "hostfp:hardware\n";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) canonical += '\n';
    canonical += kept[i];
  }
  return "sha256:" + base::Sha256Hex(base::AsBytes(canonical));
}

std::string CurrentEnrollmentHostFingerprint(const std::filesystem::path& root) {
  auto components = EnrollmentHostFingerprintComponents(root);
  // Without this, hosts with nothing readable would all share the hash of the bare prefix.
  if (components.empty()) return "";
  return EnrollmentHostFingerprintFromComponents(std::move(components));
}

}  // namespace tavelo::control
