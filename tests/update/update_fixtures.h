// Fixtures of the self-update tests: packages built with dpkg-deb, a dpkg sandbox root, a
// command runner that sends dpkg into the sandbox and records every program call, a package
// repository served over HTTPS by the coordinator double, and a clock the test moves.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/logger.h"
#include "base/process.h"
#include "testutil/coordinator_double.h"
#include "testutil/testutil.h"
#include "update/host_commands.h"
#include "update/package_installer.h"

namespace tavelo::update::testing {

using tavelo::testing::CoordinatorDouble;
using tavelo::testing::ReadFile;
using tavelo::testing::TempDir;
using tavelo::testing::WriteFile;

// An architecture no build of the agent is for.
inline const std::string kOtherArch = "s390x";

// Builds tavelo-agent_<version>_<arch>.deb in `dir` and returns its path.
inline std::filesystem::path BuildDeb(const std::filesystem::path& dir, const std::string& version,
                                      const std::string& arch = std::string(kDebArch),
                                      const std::string& package = "tavelo-agent") {
  // The folder name carries package, version and architecture, so different packages can be built
  // in the same dir without mixing their trees.
  auto tree = dir / ("tree-" + package + "-" + version + "-" + arch);
  std::filesystem::create_directories(tree / "DEBIAN");
  std::filesystem::create_directories(tree / "opt/tavelo");
  WriteFile(tree / "DEBIAN/control", "Package: " + package + "\nVersion: " + version +
                                         "\nArchitecture: " + arch +
                                         "\nMaintainer: test <test@example.invalid>\n"
                                         "Description: self-update test package\n");
  // The version is also part of the payload, so packages of different versions differ in their
  // installed content too.
  WriteFile(tree / "opt/tavelo/version", version + "\n");
  auto deb = dir / (package + "_" + version + "_" + arch + ".deb");
  auto r = tavelo::testing::Run({"dpkg-deb", "--build", "-Zgzip", tree.string(), deb.string()});
  // EXPECT does not stop the function: after a failed build the path is still returned, though
  // there may be no file behind it.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return deb;
}

inline std::string Sha256Of(const std::filesystem::path& p) {
  // sha256sum prints the digest, then the file name; the first 64 characters are the digest. Empty
  // output gives an empty string.
  auto r = tavelo::testing::Run({"sha256sum", p.string()});
  return r.out.substr(0, 64);
}

// A dpkg database under its own root folder.
struct DpkgSandbox {
  // Must stay the first member: root is initialised from tmp and admin from root, in declaration
  // order.
  TempDir tmp;
  std::filesystem::path root = tmp.path() / "root";
  std::filesystem::path admin = root / "var/lib/dpkg";
  DpkgSandbox() {
    // dpkg expects this layout to exist in its admin folder. The empty status file written next
    // stands for a system with no packages installed.
    for (auto d : {"info", "updates", "triggers"}) std::filesystem::create_directories(admin / d);
    WriteFile(admin / "status", "");
    WriteFile(admin / "available", "");
  }
  std::vector<std::string> DpkgArgs() const {
    // --root moves both the database and the unpacked files below root. The two force options let
    // dpkg run as an ordinary user and accept packages of a foreign architecture such as
    // kOtherArch.
    return {"--root=" + root.string(), "--force-not-root", "--force-architecture",
            "--log=/dev/null"};
  }
  std::string Installed() const {
    // The abbreviated status is three characters wide, the third being a blank when there is no
    // error, and the format adds one more space. An installed 1.1.0 therefore reads "ii  1.1.0"
    // with two spaces. A package unknown to the database leaves the output empty.
    auto r = tavelo::testing::Run({"dpkg-query", "--admindir=" + admin.string(), "-W",
                                   "-f=${db:Status-Abbrev} ${Version}", "tavelo-agent"});
    return r.out;
  }
};

// Runs dpkg, dpkg-query and dpkg-deb for real (the first two inside the sandbox) and records
// every call; apt-get and systemd-run are only recorded.
class SandboxCommands : public HostCommands {
 public:
  // Keeps a reference to box, so the sandbox must outlive this object. The default stop_token has
  // no stop state and so never asks for a stop.
  explicit SandboxCommands(const DpkgSandbox& box) : box_(box), real_(std::stop_token{}) {}

  Result<void> Run(std::stop_token stop, const std::string& program,
                   const std::vector<std::string>& args) override {
    // Recorded before the program runs and with the caller's own arguments, so failed calls show
    // up too and the sandbox options do not appear in the lines.
    Record("run", program, args);
    // Other programs passed to Run are not executed and get the default result at once.
    if (program == "dpkg") return real_.Run(stop, program, WithSandbox(program, args));
    return {};
  }
  Result<std::string> Capture(std::stop_token stop, const std::string& program,
                              const std::vector<std::string>& args) override {
    Record("capture", program, args);
    // Unlike Run, this executes whatever program is passed; WithSandbox decides whether options
    // are added.
    return real_.Capture(stop, program, WithSandbox(program, args));
  }
  Result<void> Launch(const std::string& program, const std::vector<std::string>& args) override {
    Record("launch", program, args);
    return {};
  }

  // "run dpkg -i /x" style lines, in call order.
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> CallsOf(const std::string& program) const {
    std::vector<std::string> out;
    // Calls() returns a copy, so mu_ is not held during the search. The name matches as a whole
    // word anywhere in the line, arguments included: "run apt-get install dpkg" also counts as a
    // call of dpkg.
    for (const auto& c : Calls())
      if (c.find(" " + program + " ") != std::string::npos || c.ends_with(" " + program))
        out.push_back(c);
    return out;
  }

 private:
  std::vector<std::string> WithSandbox(const std::string& program,
                                       const std::vector<std::string>& args) const {
    // The sandbox options go in front of the caller's arguments; programs other than these two get
    // their arguments unchanged.
    std::vector<std::string> out;
    if (program == "dpkg") out = box_.DpkgArgs();
    if (program == "dpkg-query") out = {"--admindir=" + box_.admin.string()};
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }
  void Record(const std::string& how, const std::string& program,
              const std::vector<std::string>& args) {
    std::string line = how + " " + program;
    // Joined with single spaces, so an argument containing a space looks the same as two
    // arguments.
    for (const auto& a : args) line += " " + a;
    std::lock_guard lock(mu_);
    calls_.push_back(line);
  }

  const DpkgSandbox& box_;
  SystemHostCommands real_;
  mutable std::mutex mu_;  // guards calls_
  std::vector<std::string> calls_;
};

// Host paths of the package manager inside a test folder.
inline PackageHostPaths SandboxPaths(const DpkgSandbox& box, const std::filesystem::path& base) {
  PackageHostPaths p;
  p.update_dir = base / "update";
  p.default_update_dir = base / "default-update";
  p.cache_dirs = {base / "apt-archives", base / "tavelo-cache"};
  // The first two are the locks of the sandbox database, so holding them in a test does not block
  // the host's dpkg.
  p.lock_files = {box.admin / "lock-frontend", box.admin / "lock", base / "apt-archives/lock"};
  p.dpkg_status = box.admin / "status";
  // Neither systemd path is created here, so a test decides whether systemd appears to be present.
  p.systemd_run = base / "systemd-run";
  p.systemd_running = base / "run-systemd-system";
  // The cache folders are the only thing created here; the lock file under apt-archives needs its
  // folder to exist before it can be opened for creation.
  for (const auto& d : p.cache_dirs) std::filesystem::create_directories(d);
  return p;
}

// A clock that moves only when told.
class ManualClock {
 public:
  // Rounds the start down to a whole second, so 12:00:00.750 becomes 12:00:00. A time written with
  // second precision and read back then equals the clock's value.
  explicit ManualClock(
      std::chrono::system_clock::time_point start = std::chrono::system_clock::now())
      : now_(std::chrono::floor<std::chrono::seconds>(start)) {}
  std::chrono::system_clock::time_point operator()() const {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(std::chrono::system_clock::duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  // The function refers to this clock instead of copying it: it sees later Advance calls, and the
  // clock must outlive it.
  std::function<std::chrono::system_clock::time_point()> Fn() {
    return [this] { return (*this)(); };
  }

 private:
  mutable std::mutex mu_;  // guards now_
  std::chrono::system_clock::time_point now_;
};

// Log lines kept for assertions.
class RecordingLog : public base::StructuredLogger {
 public:
  void Error(std::string_view msg, const base::LogFields& f = {}) override { Add("error", msg, f); }
  // May not return, so after marking the test as failed it aborts the whole test process; the
  // message is not added to msgs_.
  [[noreturn]] void Fatal(std::string_view msg, const base::LogFields&) override {
    ADD_FAILURE() << "fatal " << msg;
    std::abort();
  }
  void Info(std::string_view msg, const base::LogFields& f = {}) override { Add("info", msg, f); }
  void Warn(std::string_view msg, const base::LogFields& f = {}) override { Add("warn", msg, f); }
  // Compares the whole message, not a part of it.
  bool Has(std::string_view msg) const {
    std::lock_guard lock(mu_);
    for (const auto& m : msgs_)
      if (m == msg) return true;
    return false;
  }
  std::vector<std::string> Messages() const {
    std::lock_guard lock(mu_);
    return msgs_;
  }

 private:
  // Level and fields are dropped, so the same text logged as info and as warn cannot be told apart
  // afterwards.
  void Add(std::string_view, std::string_view msg, const base::LogFields&) {
    std::lock_guard lock(mu_);
    msgs_.emplace_back(msg);
  }
  mutable std::mutex mu_;  // guards msgs_
  std::vector<std::string> msgs_;
};

// The package repository: the coordinator double over HTTPS serving "/mesh/version.json" and
// the packages under "/mesh/pool/".
class TestRepo {
 public:
  TestRepo() : server_({.tls = true}) {}
  std::string base() const { return server_.url() + "/mesh"; }
  std::string ca_pem() const { return ReadFile(server_.ca_file()); }
  CoordinatorDouble& server() { return server_; }

  // Publishes `deb` as the offered version; `sha256` overrides the file's digest.
  void Publish(const std::string& version, const std::filesystem::path& deb,
               std::string sha256 = "") {
    // Passing a digest that does not belong to deb offers a package whose content contradicts its
    // manifest. The size field still comes from the real file.
    if (sha256.empty()) sha256 = Sha256Of(deb);
    std::string name = deb.filename().string();
    // The package is served before the manifest names it, so a client polling in between cannot be
    // sent to a path that is not there yet.
    server_.Script("GET", "/mesh/pool/" + name, {{.status = 200, .body_file = deb.string()}});
    SetManifest("{\"version\":\"" + version +
                "\",\"channel\":\"stable\",\"linux\":{\"url\":\"pool/" + name + "\",\"sha256\":\"" +
                sha256 + "\",\"size\":" + std::to_string(std::filesystem::file_size(deb)) + "}}");
  }
  void SetManifest(const std::string& body, int status = 200) {
    server_.Script("GET", "/mesh/version.json", {{.status = status, .body = body}});
  }
  size_t ManifestRequests() const { return server_.Requests("GET", "/mesh/version.json").size(); }

 private:
  CoordinatorDouble server_;
};

}  // namespace tavelo::update::testing
