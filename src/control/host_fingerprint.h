// The host fingerprint sent with every heartbeat: SHA-256 over a canonical text of hardware and
// installation identifiers (machine id, DMI product uuid and board serial, CPU package or
// model). Computed afresh for every request; the same host always gives the same text.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace tavelo::control {

// "sha256:" and 64 lower-case hex digits, or "" when no component could be read. `root` is
// the folder the host's files are read under ("/" on a real host; a test tree in tests).
std::string CurrentEnrollmentHostFingerprint(const std::filesystem::path& root = "/");

// The components of this host, duplicates removed, sorted ascending.
std::vector<std::string> EnrollmentHostFingerprintComponents(
    const std::filesystem::path& root = "/");

// Trims every entry, drops empty ones, sorts the rest and hashes the canonical text.
std::string EnrollmentHostFingerprintFromComponents(std::vector<std::string> components);

// Reads each source and adds every non-empty component to `out`.
void AddHostFingerprintSources(std::set<std::string>& out, const std::filesystem::path& root = "/");

// The whole file with surrounding white space removed; "" when it cannot be read.
std::string ReadSysfsStringTrimmed(const std::filesystem::path& path);

}  // namespace tavelo::control
