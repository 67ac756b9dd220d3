/*
 * Checks that a host's hardware fingerprint is a SHA-256 over a fixed header and the sorted,
 * trimmed components read from its files. Most cases build a fake tree with FakeHost::Put and pass
 * its root to the functions under test, so results do not depend on the machine running them. The
 * expected digest comes from the external sha256sum tool through Sha256sumOf, which keeps it
 * independent of the hashing being tested. The last case uses the default root and so reads the
 * real machine.
 */
#include "control/host_fingerprint.h"

#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace tavelo::control {
namespace {

using tavelo::testing::ReadFile;
using tavelo::testing::Run;
using tavelo::testing::TempDir;
using tavelo::testing::WriteFile;

// A fake host tree: only the files a case writes exist.
class FakeHost {
 public:
  void Put(const std::string& abs, const std::string& content) {
    // relative_path() drops the leading slash. Joining an absolute path would discard dir_ and
    // write to the real /etc or /proc instead.
    auto p = dir_.path() / std::filesystem::path(abs).relative_path();
    std::filesystem::create_directories(p.parent_path());
    WriteFile(p, content);
  }
  const std::filesystem::path& root() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// The fingerprint computed by sha256sum over the canonical text written to a file.
std::string Sha256sumOf(const std::string& canonical) {
  TempDir d;
  WriteFile(d / "canonical", canonical);
  auto r = Run({"sha256sum", (d / "canonical").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // sha256sum prints 64 hex digits before the file name, so substr keeps the digest alone. With
  // the 7-character prefix the result has 71 characters.
  return "sha256:" + r.out.substr(0, 64);
}

TEST(HostFingerprint, WorkedExample) {
  FakeHost host;
  host.Put("/etc/machine-id", "abc\n");
  EXPECT_EQ(CurrentEnrollmentHostFingerprint(host.root()),
            "sha256:03e3ae3e75e8d3e5c698e3f463e9c5935e50f29c012f8860f1c2eef4e3face4c");
  // Surrounding blanks are trimmed and the empty component is dropped, leaving machine-id:abc and
  // so the same digest as the tree above.
  EXPECT_EQ(EnrollmentHostFingerprintFromComponents({"  machine-id:abc ", ""}),
            "sha256:03e3ae3e75e8d3e5c698e3f463e9c5935e50f29c012f8860f1c2eef4e3face4c");
}

TEST(HostFingerprint, NoComponentGivesNoFingerprint) {
  FakeHost host;
  // A blank machine id counts as absent, and this cpuinfo has no model name, so neither file
  // yields a component. The fingerprint is then empty, not a hash of the bare header.
  host.Put("/etc/machine-id", "  \n");
  host.Put("/proc/cpuinfo", "processor\t: 0\nBogoMIPS\t: 38.40\n");
  EXPECT_TRUE(EnrollmentHostFingerprintComponents(host.root()).empty());
  EXPECT_EQ(CurrentEnrollmentHostFingerprint(host.root()), "");
}

struct SourcesCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::string> components;
};

// GoogleTest finds this by argument-dependent lookup and shows the case name in failures in place
// of a dump of the struct.
void PrintTo(const SourcesCase& c, std::ostream* os) { *os << c.name; }

class HostFingerprintSources : public ::testing::TestWithParam<SourcesCase> {};

TEST_P(HostFingerprintSources, ComponentsAndDigestMatchSha256sum) {
  const auto& c = GetParam();
  FakeHost host;
  for (const auto& [path, content] : c.files) host.Put(path, content);
  auto components = EnrollmentHostFingerprintComponents(host.root());
  EXPECT_EQ(components, c.components);
  // The canonical text is built from the expected list, not the returned one, so a wrong component
  // cannot also alter the expected digest. Newlines go between components with none at the end:
  // two components a and b give "hostfp:hardware\na\nb".
  std::string canonical = "hostfp:hardware\n";
  for (size_t i = 0; i < c.components.size(); ++i) canonical += (i ? "\n" : "") + c.components[i];
  auto fp = CurrentEnrollmentHostFingerprint(host.root());
  EXPECT_EQ(fp, Sha256sumOf(canonical));
  EXPECT_EQ(fp.size(), 71u);
}

// Expected components are listed in sorted order, since both the comparison and the digest depend
// on it. The CPU model is a fallback for a missing or blank package id, and the first model name
// line wins. Its value starts at the colon after the key, hence "cpu-model::" with two colons.
// Case names become test names, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostFingerprintSources,
    ::testing::Values(
        SourcesCase{"DbusMachineIdWhenEtcIsEmpty",
                    {{"/etc/machine-id", "\n"}, {"/var/lib/dbus/machine-id", "dbus-id\n"}},
                    {"machine-id:dbus-id"}},
        SourcesCase{"EtcMachineIdWinsOverDbus",
                    {{"/etc/machine-id", "etc-id"}, {"/var/lib/dbus/machine-id", "dbus-id"}},
                    {"machine-id:etc-id"}},
        SourcesCase{"AllSourcesSorted",
                    {{"/etc/machine-id", "m1"},
                     {"/sys/class/dmi/id/product_uuid", " 4C4C4544-0042 \n"},
                     {"/sys/class/dmi/id/board_serial", "SER123"},
                     {"/sys/devices/system/cpu/cpu0/topology/physical_package_id", "0\n"},
                     {"/proc/cpuinfo", "model name\t: Ignored CPU\n"}},
                    {"cpu-pkg-id:0", "dmi-board-serial:SER123", "dmi-product-uuid:4C4C4544-0042",
                     "machine-id:m1"}},
        SourcesCase{"CpuModelKeepsItsSeparator",
                    {{"/proc/cpuinfo",
                      "processor\t: 0\nmodel name\t: ARMv7 Processor rev 4 (v7l)\n"
                      "model name\t: second\n"}},
                    {"cpu-model:: ARMv7 Processor rev 4 (v7l)"}},
        SourcesCase{"EmptyPackageIdFallsBackToModel",
                    {{"/sys/devices/system/cpu/cpu0/topology/physical_package_id", " "},
                     {"/proc/cpuinfo", "  model name : X\n"}},
                    {"cpu-model:: X"}},
        SourcesCase{"CpuinfoWithoutModelName",
                    {{"/etc/machine-id", "m"}, {"/proc/cpuinfo", "Hardware\t: BCM2835\n"}},
                    {"machine-id:m"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HostFingerprint, AnyChangedSourceChangesTheFingerprint) {
  FakeHost a, b, c;
  for (FakeHost* h : {&a, &b, &c}) {
    h->Put("/etc/machine-id", "m");
    h->Put("/sys/class/dmi/id/board_serial", "board-1");
  }
  b.Put("/sys/class/dmi/id/board_serial", "board-2");
  // The path has no leading slash for the same reason as in Put: an absolute one would replace the
  // fake root.
  std::filesystem::remove(c.root() / "sys/class/dmi/id/board_serial");  // DMI unreadable
  auto fa = CurrentEnrollmentHostFingerprint(a.root());
  EXPECT_NE(fa, CurrentEnrollmentHostFingerprint(b.root()));
  EXPECT_NE(fa, CurrentEnrollmentHostFingerprint(c.root()));
  EXPECT_EQ(fa, CurrentEnrollmentHostFingerprint(a.root())) << "stable for the same host";
}

TEST(HostFingerprint, EqualComponentsCountOnceAndOrderDoesNotMatter) {
  EXPECT_EQ(EnrollmentHostFingerprintFromComponents({"b:2", "a:1"}),
            EnrollmentHostFingerprintFromComponents({"a:1", "b:2"}));
  std::set<std::string> set = {"machine-id:x"};
  FakeHost host;
  // The tree yields machine-id:x, which the set already holds, so the size stays 1 after the
  // sources are added.
  host.Put("/etc/machine-id", "x");
  AddHostFingerprintSources(set, host.root());
  EXPECT_EQ(set.size(), 1u);
}

TEST(HostFingerprint, RealHostMatchesSha256sumOfItsComponents) {
  auto components = EnrollmentHostFingerprintComponents();
  auto fp = CurrentEnrollmentHostFingerprint();
  // A machine with no usable source must give an empty fingerprint. Going on would compare it with
  // the hash of the header alone.
  if (components.empty()) {
    EXPECT_EQ(fp, "");
    return;
  }
  std::string canonical = "hostfp:hardware\n";
  for (size_t i = 0; i < components.size(); ++i) canonical += (i ? "\n" : "") + components[i];
  EXPECT_EQ(fp, Sha256sumOf(canonical));
  // The machine id of this host is among them whenever it has one.
  std::string id = ReadSysfsStringTrimmed("/etc/machine-id");
  // A host whose id is found just in the dbus file skips this check, because id is read from /etc
  // alone.
  if (!id.empty())
    EXPECT_EQ(std::count(components.begin(), components.end(), "machine-id:" + id), 1);
}

}  // namespace
}  // namespace tavelo::control
