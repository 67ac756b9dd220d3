// Self-update against the real package: the agent, packaged by scripts/package and installed
// with dpkg, finds a newer package in the repository that the coordinator double serves over
// HTTPS, installs it with dpkg and confirms it after its healthy window; a newer package that
// turns unhealthy after the restart is rolled back to the previous one.
//
// The host stays untouched: every agent and every dpkg run lives in a network namespace and a
// private mount namespace whose /usr, /etc and /var are throwaway overlays (the dpkg database,
// the installed files, the CA bundle, the update folder). systemd does not run there, so the
// installer takes its way without systemd-run and the test stands in for the service manager:
// it starts the command of the installed unit with the unit's environment file and restarts it
// once the package manager has installed another version.
//
// The newer versions are the same build with its version text changed in place (same length,
// every copy), which is what building it with another version would give. The windows are the
// real ones (5 minutes healthy before an update and after it, 30 s ticks), so each case takes
// about ten minutes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "core/build_info.h"
#include "testutil/coordinator_double.h"
#include "testutil/mesh_nodes.h"
#include "testutil/test_pki.h"
#include "testutil/testutil.h"
#include "update/repo_manifest.h"

namespace tavelo {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundProcess;
using testing::CoordinatorDouble;
using testing::ReadFile;
using testing::TempDir;
using testing::WaitFor;
using testing::WriteFile;

const std::string kRunning = core::build_info::Version;
constexpr auto kUpdateLimit = 12min;  // first tick, 5 healthy minutes, download and install
const std::string kStateFile = "/var/lib/tavelo/agent-update/state.json";
// Where systemd runs the host, the agent would hand dpkg to systemd-run and the host's systemd
// would run it outside the namespaces: inside them systemd is not running.
const std::string kHideSystemd =
    "if [ -d /run/systemd/system ]; then mount -t tmpfs tmpfs /run/systemd; fi && ";

// The running version with its last number raised, the text kept at its length so the build
// can carry it in place of its own.
std::string Newer(const std::string& v) {
  auto dot = v.rfind('.');
  std::string last = v.substr(dot + 1);
  std::string next = std::to_string(std::stoul(last) + 1);
  if (next.size() != last.size()) return "";
  return v.substr(0, dot + 1) + next;
}

// The agent binary as `version`: a copy whose build-version text (each NUL-ended copy of it)
// says `version`. Debug information is dropped to keep the packages small.
std::filesystem::path AgentAt(const std::filesystem::path& dir, const std::string& version) {
  auto out = dir / ("tavelo-agent-" + version);
  auto r = testing::Run({"objcopy", "--strip-debug",
                         testing::BuiltProgram("src/tavelo-agent").string(), out.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  if (version == kRunning) return out;
  std::string bin = ReadFile(out);
  const std::string from(kRunning.c_str(), kRunning.size() + 1),
      to(version.c_str(), version.size() + 1);
  size_t n = 0;
  for (size_t at = bin.find(from); at != std::string::npos; at = bin.find(from, at + 1), ++n)
    bin.replace(at, to.size(), to);
  EXPECT_GT(n, 0u) << "no version text in the agent binary";
  WriteFile(out, bin);
  std::filesystem::permissions(out, std::filesystem::perms::owner_all);
  return out;
}

std::vector<nlohmann::json> Events(const std::string& out, const std::string& msg) {
  std::vector<nlohmann::json> found;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] != '{') continue;
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded() && j["msg"] == msg) found.push_back(j);
  }
  return found;
}

bool HasTransition(const std::string& out, const std::string& to, const std::string& detail) {
  for (const auto& e : Events(out, "auto_update_state"))
    if (e["to"] == to && e["detail"] == detail) return true;
  return false;
}

// status, detail, from_version, to_version
using Report = std::tuple<std::string, std::string, std::string, std::string>;

class SelfUpdateE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(next_.empty()) << "no newer version of the same length as " << kRunning;
    std::filesystem::create_directories(tmp_ / "pki");
    const std::string id = std::to_string(::getpid());
    ns_ = "su" + id;
    veth_ = "suxa" + id;
    veth_peer_ = "suxb" + id;
    ASSERT_EQ(testing::Run({"ip", "netns", "add", ns_}).exit_code, 0);
    ASSERT_EQ(testing::Run({"ip", "-n", ns_, "link", "set", "lo", "up"}).exit_code, 0);
    AddVeth();

    // The namespaces every agent and dpkg run enters, held by one process.
    std::string mounts;
    for (const char* d : {"usr", "etc", "var"}) {
      auto up = tmp_ / (std::string(d) + ".up"), work = tmp_ / (std::string(d) + ".work");
      std::filesystem::create_directories(up);
      std::filesystem::create_directories(work);
      mounts += "mount -t overlay overlay -o lowerdir=/" + std::string(d) +
                ",upperdir=" + up.string() + ",workdir=" + work.string() + " /" + d + " && ";
    }
    holder_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"ip", "netns", "exec", ns_, "unshare", "--mount", "--propagation",
                                 "private", "sh", "-c",
                                 mounts + kHideSystemd + "echo ready $$ && exec sleep infinity"},
        tmp_ / "holder.out");
    ASSERT_TRUE(WaitFor([&] { return holder_->Output().starts_with("ready "); }, 10s))
        << holder_->Output();
    holder_pid_ = holder_->Output().substr(6, holder_->Output().find('\n') - 6);
    root_ = "/proc/" + holder_pid_ + "/root";

    coord_ =
        std::make_unique<CoordinatorDouble>(CoordinatorDouble::Options{.tls = true, .netns = ns_});
    coord_->Script("POST", "/v1/heartbeat",
                   {{.body = R"({"id":"node-1","auto_update":{"enabled":true,)"
                             R"("strategy":"auto"}})"}});

    // The packages: the running version and the newer one, as the repository would hold them.
    for (const auto& v : {kRunning, next_}) {
      auto r = testing::Run(
          {std::string(TAVELO_SOURCE_DIR) + "/scripts/package", "--binary",
           AgentAt(tmp_.path(), v).string(), "--version", v, "--arch",
           std::string(update::kDebArch), "--out", tmp_.path().string(), "--compression", "none"},
          {.timeout = 300s});
      ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    }

    // The host as an operator sets it up: the CA of the coordinator (and repository) trusted,
    // the running version installed from the package cache that keeps it for a rollback, the
    // service's settings and an enrolled identity.
    MustIn({"cp", coord_->ca_file().string(),
            "/usr/local/share/ca-certificates/tavelo-test-coordinator.crt"});
    MustIn({"update-ca-certificates"});
    MustIn({"install", "-D", "-m", "0644", Deb(kRunning).string(), CachedDeb()});
    MustIn({"dpkg", "-i", CachedDeb()});
    ASSERT_EQ(Installed(), "ii  " + kRunning);
    WriteSettings();
  }

  void TearDown() override {
    for (auto* a : {&agent_, &restarted_}) {
      if (*a) {
        (*a)->Stop();
        if (HasFailure()) std::cerr << (*a)->Output() << "\n";
      }
    }
    holder_.reset();
    coord_.reset();
    testing::Run({"ip", "netns", "del", ns_});
  }

  void AddVeth() {
    ASSERT_EQ(testing::Run({"ip", "-n", ns_, "link", "add", veth_, "type", "veth", "peer", "name",
                            veth_peer_})
                  .exit_code,
              0);
    for (const auto& l : {veth_, veth_peer_})
      ASSERT_EQ(testing::Run({"ip", "-n", ns_, "link", "set", l, "up"}).exit_code, 0);
  }

  std::filesystem::path Deb(const std::string& version) const {
    return tmp_ / update::PackageFileName(version);
  }
  // Where the installed version's package is kept for a rollback.
  std::string CachedDeb() const {
    return "/var/cache/tavelo-agent/" + update::PackageFileName(kRunning);
  }

  // Runs a program inside the namespaces.
  testing::ProgramResult In(const std::vector<std::string>& argv) {
    std::vector<std::string> cmd{"nsenter", "-t", holder_pid_, "-m", "-n", "--"};
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    return testing::Run(cmd, {.timeout = 120s});
  }
  // The same, expected to succeed; its standard output.
  std::string MustIn(const std::vector<std::string>& argv) {
    auto r = In(argv);
    EXPECT_EQ(r.exit_code, 0) << argv[0] << ": " << r.out << r.err;
    return r.out;
  }

  std::string Installed() {
    return MustIn({"dpkg-query", "-W", "-f=${db:Status-Abbrev} ${Version}", "tavelo-agent"});
  }

  std::filesystem::path Inside(const std::string& path) const { return root_ + path; }

  void WriteSettings() {
    auto ca = pki_.MakeCA("mesh-ca");
    auto leaf = pki_.MakeLeaf("node-1", ca);
    nlohmann::json identity = testing::EdgeNodeIdentity(ca, leaf);
    WriteFile(Inside("/etc/tavelo/tavelo_agent_identity.json"), identity.dump());
    std::filesystem::permissions(
        Inside("/etc/tavelo/tavelo_agent_identity.json"),
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // The packaged file with the settings this host needs appended, as an operator edits it.
    std::ofstream env(Inside("/etc/tavelo/agent.env"), std::ios::app);
    env << "TAVELO_AGENT_COORDINATOR_URL=" << coord_->url() << "\n"
        << "TAVELO_AGENT_REPO_BASE=" << coord_->url() << "/mesh\n"
        << "TAVELO_AGENT_INSECURE_HTTP=true\n"
        << "TAVELO_AGENT_LISTEN=127.0.0.1:18081\n"
        << "TAVELO_AGENT_IFACE=" << veth_ << "\n"
        << "TAVELO_AGENT_REMOTE_SSH_ENABLED=false\n"
        << "TAVELO_AGENT_TRUST_MESH_CA=off\n";
  }

  void Publish(const std::string& version) {
    const auto name = Deb(version).filename().string();
    coord_->Script("GET", "/mesh/pool/" + name, {{.body_file = Deb(version).string()}});
    auto sha = testing::Run({"sha256sum", Deb(version).string()}).out.substr(0, 64);
    coord_->Script("GET", "/mesh/version.json",
                   {{.body = nlohmann::json{{"version", version},
                                            {"channel", "stable"},
                                            {"linux", {{"url", "pool/" + name}, {"sha256", sha}}}}
                                 .dump()}});
  }

  // Starts the installed service as systemd would: the unit's command with the variables of
  // its environment file.
  std::unique_ptr<BackgroundProcess> StartService(const std::string& name) {
    std::string exec, env_file;
    std::istringstream unit(ReadFile(Inside("/lib/systemd/system/tavelo-agent.service")));
    for (std::string line; std::getline(unit, line);) {
      if (line.starts_with("ExecStart=")) exec = line.substr(10);
      if (line.starts_with("EnvironmentFile=")) env_file = line.substr(16);
    }
    EXPECT_FALSE(exec.empty());
    std::vector<std::string> env;
    std::istringstream vars(ReadFile(Inside(env_file)));
    for (std::string line; std::getline(vars, line);)
      if (!line.empty() && line[0] != '#' && line.find('=') != std::string::npos)
        env.push_back(line);
    std::vector<std::string> argv{"nsenter", "-t", holder_pid_, "-m", "-n", "--"};
    std::istringstream words(exec);
    for (std::string w; words >> w;) argv.push_back(w);
    return std::make_unique<BackgroundProcess>(argv, tmp_ / (name + ".out"), env);
  }

  // What postinst's restart does under systemd: the old process ends, the installed one starts.
  void RestartService(std::unique_ptr<BackgroundProcess>& agent, const std::string& name) {
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(40s), 0);
    restarted_ = StartService(name);
  }

  std::vector<Report> Reports() const {
    std::vector<Report> out;
    for (const auto& r : coord_->Requests("POST", "/v1/auto-update/result")) {
      auto j = nlohmann::json::parse(r.body);
      EXPECT_EQ(j["peer_id"], "node-1");
      out.emplace_back(j.value("status", ""), j.value("detail", ""), j.value("from_version", ""),
                       j.value("to_version", ""));
    }
    return out;
  }
  bool Reported(const Report& want) const {
    for (const auto& r : Reports())
      if (r == want) return true;
    return false;
  }

  std::string InfoVersion() {
    auto r = In({"curl", "-sf", "http://127.0.0.1:18081/info"});
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    return j.is_discarded() ? "" : j.value("version", "");
  }

  std::string PackageVersion(const std::string& path) {
    auto out = MustIn({"dpkg-deb", "-f", path, "Version"});
    return out.substr(0, out.find('\n'));
  }

  // The running agent takes the newer package: downloaded, checked, handed to dpkg, which
  // installs it; then the service restarts into it.
  void UpdateToNext() {
    Publish(next_);
    agent_ = StartService("agent-" + kRunning);
    ASSERT_TRUE(
        WaitFor([&] { return HasTransition(agent_->Output(), "restarting", "swap_complete"); },
                kUpdateLimit))
        << agent_->Output();
    const auto out = agent_->Output();
    auto verified = Events(out, "auto_update_download_verified");
    ASSERT_EQ(verified.size(), 1u);
    EXPECT_EQ(verified[0]["target"], next_);
    auto snapshot = Events(out, "auto_update_from_deb_snapshot");
    ASSERT_EQ(snapshot.size(), 1u);
    EXPECT_EQ(snapshot[0]["from"], kRunning);
    EXPECT_EQ(snapshot[0]["src"], CachedDeb());
    EXPECT_EQ(Events(out, "auto_update_dpkg_installed").size(), 1u);
    EXPECT_TRUE(Events(out, "auto_update_apply_using_systemd_run").empty());
    EXPECT_EQ(Installed(), "ii  " + next_);
    EXPECT_EQ(PackageVersion("/var/lib/tavelo/agent-update/tavelo-agent.prev.deb"), kRunning);
    auto state = nlohmann::json::parse(ReadFile(Inside(kStateFile)));
    EXPECT_EQ(state["state"], "health_check");
    EXPECT_EQ(state["from_version"], kRunning);
    EXPECT_EQ(state["to_version"], next_);
    for (const Report& r : {Report{"evaluate", "target_available", kRunning, next_},
                            Report{"download", "gates_passed", kRunning, next_},
                            Report{"apply", "download_verified", kRunning, next_},
                            Report{"restarting", "swap_complete", kRunning, next_}}) {
      EXPECT_TRUE(WaitFor([&] { return Reported(r); }, 20s)) << std::get<0>(r);
    }

    RestartService(agent_, "agent-" + next_);
    ASSERT_TRUE(WaitFor(
        [&] { return !Events(restarted_->Output(), "auto_update_state_resumed").empty(); }, 90s))
        << restarted_->Output();
    auto resumed = Events(restarted_->Output(), "auto_update_state_resumed")[0];
    EXPECT_EQ(resumed["from"], kRunning);
    EXPECT_EQ(resumed["to"], next_);
    EXPECT_TRUE(WaitFor([&] { return InfoVersion() == next_; }, 60s));
  }

  TempDir tmp_;
  testing::TestPki pki_{tmp_ / "pki"};
  const std::string next_ = Newer(kRunning);
  std::string ns_, veth_, veth_peer_, holder_pid_, root_;
  std::unique_ptr<BackgroundProcess> holder_;
  std::unique_ptr<CoordinatorDouble> coord_;
  std::unique_ptr<BackgroundProcess> agent_, restarted_;
};

TEST_F(SelfUpdateE2ETest, InstallsTheNewerPackageAndConfirmsItAfterItsHealthyWindow) {
  ASSERT_NO_FATAL_FAILURE(UpdateToNext());
  ASSERT_TRUE(WaitFor(
      [&] { return HasTransition(restarted_->Output(), "done", "healthz_green_5min"); }, 8min))
      << restarted_->Output();
  EXPECT_FALSE(std::filesystem::exists(Inside(kStateFile)));
  // The same version text in the package database, the package, /info and the reports.
  EXPECT_EQ(Installed(), "ii  " + next_);
  EXPECT_EQ(PackageVersion(Deb(next_).string()), next_);
  EXPECT_EQ(InfoVersion(), next_);
  EXPECT_TRUE(WaitFor(
      [&] {
        return Reported({"success", "healthz_green_5min", kRunning, next_});
      },
      20s));
  // A process that resumed the health check reports its statuses from the resumed version.
  EXPECT_TRUE(WaitFor([&] { return Reported({"success", "gate_skip", kRunning, kRunning}); }, 20s));
  for (const auto& r : Reports()) {
    EXPECT_NE(std::get<0>(r), "rolled_back");
    EXPECT_NE(std::get<0>(r), "failed");
  }
  EXPECT_TRUE(Events(restarted_->Output(), "auto_update_state_version_mismatch").empty());
}

TEST_F(SelfUpdateE2ETest, RollsBackANewerPackageThatTurnsUnhealthy) {
  ASSERT_NO_FATAL_FAILURE(UpdateToNext());
  // The interface of the AF_XDP socket goes: the new version reports not ready from now on.
  ASSERT_EQ(testing::Run({"ip", "-n", ns_, "link", "del", veth_peer_}).exit_code, 0);
  ASSERT_TRUE(WaitFor(
      [&] { return HasTransition(restarted_->Output(), "rollback", "healthz_red_3x"); }, 4min))
      << restarted_->Output();
  const auto out = restarted_->Output();
  auto cached = Events(out, "auto_update_rollback_using_cached_deb");
  ASSERT_EQ(cached.size(), 1u) << out;
  EXPECT_EQ(cached[0]["version"], kRunning);
  EXPECT_EQ(cached[0]["path"], CachedDeb());
  EXPECT_EQ(Events(out, "auto_update_dpkg_rolled_back").size(), 1u);
  EXPECT_TRUE(Events(out, "auto_update_rollback_failed").empty());
  EXPECT_EQ(Installed(), "ii  " + kRunning);
  auto state = nlohmann::json::parse(ReadFile(Inside(kStateFile)));
  EXPECT_EQ(state["state"], "rolled_back");
  EXPECT_EQ(state["to_version"], next_);
  EXPECT_TRUE(WaitFor(
      [&] {
        return Reported({"rolled_back", "healthz_red_3x", kRunning, next_});
      },
      20s));

  // The service restarts into the previous version, which confirms the rollback once.
  AddVeth();
  auto unhealthy = std::move(restarted_);
  RestartService(unhealthy, "agent-rolled-back");
  ASSERT_TRUE(WaitFor(
      [&] { return !Events(restarted_->Output(), "auto_update_rolled_back_boot").empty(); }, 90s))
      << restarted_->Output();
  auto boot = Events(restarted_->Output(), "auto_update_rolled_back_boot")[0];
  EXPECT_EQ(boot["from"], next_);
  EXPECT_EQ(boot["to"], kRunning);
  EXPECT_TRUE(WaitFor(
      [&] {
        return Reported({"rolled_back", "rolled_back_boot_confirmed", next_, kRunning});
      },
      20s));
  EXPECT_FALSE(std::filesystem::exists(Inside(kStateFile)));
  EXPECT_TRUE(WaitFor([&] { return InfoVersion() == kRunning; }, 60s));
  EXPECT_EQ(Installed(), "ii  " + kRunning);
  for (const auto& r : Reports()) EXPECT_NE(std::get<1>(r), "healthz_green_5min");
}

}  // namespace
}  // namespace tavelo
