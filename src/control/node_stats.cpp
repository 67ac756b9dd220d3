/*
 * Builds one statistics record from proc and sys files, statfs, a CPU sampler and the package
 * cache, and writes such records as JSON. CollectNodeStats runs its readings in sequence into a
 * fresh record, and a reading that fails doesn't stop the ones after it. One clock value taken at
 * the start both stamps the record and ages the package cache. Interface entries come from the
 * proc listing, are completed from sysfs and then summed into the totals. The CPU sampler and the
 * package cache carry state from one call to the next; the cache guards its own with a mutex.
 */
#include "control/node_stats.h"

#include <sys/stat.h>
#include <sys/statfs.h>

#include <charconv>
#include <sstream>
#include <stop_token>

#include "base/file.h"
#include "base/process.h"
#include "base/text.h"

namespace tavelo::control {

namespace {

// An unset clock means the system clock; calling an empty std::function would throw.
Time NowOf(const NodeStatsSources& s) { return s.now ? s.now() : std::chrono::system_clock::now(); }

}  // namespace

std::optional<HostMemory> ReadHostMemory(const HostRoot& host) {
  auto text = base::ReadFile(host.Path("/proc/meminfo"));
  if (!text) return std::nullopt;
  // Optional rather than zero, so that a listed MemAvailable of 0 is kept while a missing line
  // brings in the fallback sum.
  std::optional<uint64_t> total, available;
  uint64_t free = 0, buffers = 0, cached = 0;
  std::istringstream in(*text);
  std::string key;
  uint64_t value = 0;
  std::string unit;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    // A line without a number after its first word is skipped; the unit behind the number stays
    // unread.
    if (!(fields >> key >> value)) continue;
    if (key == "MemTotal:") total = value;
    if (key == "MemAvailable:") available = value;
    if (key == "MemFree:") free = value;
    if (key == "Buffers:") buffers = value;
    if (key == "Cached:") cached = value;
  }
  // A zero total counts as no reading, which lets CollectNodeStats divide by the total.
  if (!total || *total == 0) return std::nullopt;
  // The file counts in kB, hence the factor 1024. Without MemAvailable, free 100, buffers 20 and
  // cached 300 add up to 420, which gives 430080 bytes.
  return HostMemory{*total * 1024, available.value_or(free + buffers + cached) * 1024};
}

namespace {

struct DevCounters {
  std::string name;
  uint64_t rx_bytes = 0, rx_errors = 0, rx_drops = 0;
  uint64_t tx_bytes = 0, tx_errors = 0, tx_drops = 0;
};

// The interfaces of a /proc/net/dev file in listed order; none when it cannot be read.
std::optional<std::vector<DevCounters>> ReadNetDev(const std::filesystem::path& path) {
  auto text = base::ReadFile(path);
  if (!text) return std::nullopt;
  std::vector<DevCounters> out;
  for (std::string_view line : base::Split(*text, '\n')) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;  // the two header lines
    DevCounters c;
    c.name = std::string(base::CapText(base::TrimSpace(line.substr(0, colon)), kHostTextMaxBytes));
    if (c.name.empty()) continue;
    std::istringstream fields{std::string(line.substr(colon + 1))};
    // Columns 0 to 7 are receive counters and 8 to 15 transmit counters; both groups begin with
    // bytes, packets, errors, drops. The highest index used is 11, so a row with fewer than 12
    // numbers is dropped whole.
    uint64_t v[16] = {};
    int n = 0;
    while (n < 16 && fields >> v[n]) ++n;
    if (n < 12) continue;
    c.rx_bytes = v[0];
    c.rx_errors = v[2];
    c.rx_drops = v[3];
    c.tx_bytes = v[8];
    c.tx_errors = v[10];
    c.tx_drops = v[11];
    out.push_back(std::move(c));
  }
  return out;
}

bool IsLoopbackName(std::string_view name) { return name == "lo" || name.starts_with("Loopback"); }

// The sum is formed in nanoseconds and then cast, because the clock's duration may be coarser and
// would not convert implicitly.
Time FromTimespec(const struct timespec& ts) {
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(ts.tv_sec) +
                                                         std::chrono::nanoseconds(ts.tv_nsec)));
}

}  // namespace

std::string runPackageVersionCommand(const std::string& program,
                                     const std::vector<std::string>& args,
                                     std::chrono::milliseconds deadline) {
  base::ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.deadline = deadline;  // the whole process group is killed then
  auto out = base::RunProcess(std::stop_token{}, spec);
  if (!out.status) return "";
  // Output of blanks alone trims to an empty text, which detectAgentPackageVersion takes as no
  // answer from this tool.
  return std::string(base::CapText(base::TrimSpace(out.out), kHostTextMaxBytes));
}

// The second tool runs only when the first gives nothing, so a package known to both is reported
// as "deb". When both hang, two deadlines pass, about 1.5 s with the default of 750 ms.
std::pair<std::string, std::string> detectAgentPackageVersion(const PackageQuery& q) {
  std::string v =
      runPackageVersionCommand(q.dpkg_query, {"-W", "-f=${Version}", q.package}, q.deadline);
  if (!v.empty()) return {v, "deb"};
  v = runPackageVersionCommand(q.rpm, {"-q", "--qf", "%{VERSION}-%{RELEASE}", q.package},
                               q.deadline);
  if (!v.empty()) return {v, "rpm"};
  return {"", ""};
}

std::pair<std::string, std::string> AgentPackageStateCache::cachedAgentPackageVersion(Time now) {
  std::lock_guard lock(mu_);
  // An unset checked_at_ forces the first query. After that, an answer 599 s old is returned as it
  // is and one 600 s old is fetched anew.
  if (checked_at_ && now - *checked_at_ < agentPackageStateCacheTTL) return {version_, manager_};
  auto [version, manager] = detectAgentPackageVersion(query_);
  // This is the caller's time from before the queries, so the time they took counts toward the
  // answer's age.
  checked_at_ = now;
  version_ = version;
  manager_ = manager;
  return {version, manager};
}

AgentPackageStateCache& agentPackageStateCache() {
  static AgentPackageStateCache cache;
  return cache;
}

void enrichNodeNetworkStats(NodeNetworkStats* e, const HostRoot& host) {
  if (e == nullptr || e->name.empty()) return;
  if (auto state = agentInterfaceOperState(e->name, host)) {
    e->oper_state = *state;
    // Virtual devices such as tunnels commonly report "unknown" while they carry traffic, so that
    // state counts as up. When no state can be read, is_up keeps its earlier value.
    e->is_up = *state == "up" || *state == "unknown";
  }
  const auto dir = host.Path("/sys/class/net") / e->name / "statistics";
  const std::pair<uint64_t*, const char*> counters[] = {
      {&e->rx_bytes, "rx_bytes"},   {&e->tx_bytes, "tx_bytes"},   {&e->rx_errors, "rx_errors"},
      {&e->tx_errors, "tx_errors"}, {&e->drops_in, "rx_dropped"}, {&e->drops_out, "tx_dropped"}};
  for (const auto& [field, file] : counters) {
    // Only counters still at zero are looked up, so a value from the proc listing is not replaced.
    // One that cannot be read stays zero.
    if (*field != 0) continue;
    if (auto v = agentReadSysfsUint(dir / file)) *field = *v;
  }
}

// Adds to the record's totals instead of setting them, so they must be zero on entry, as they are
// in the new record CollectNodeStats passes.
void collectNetworkStats(NodeStats* stats, const HostRoot& host) {
  if (stats == nullptr) return;
  auto devs = ReadNetDev(host.Path("/proc/net/dev"));
  if (devs && !devs->empty()) {
    stats->network.clear();
    for (const auto& d : *devs) {
      if (IsLoopbackName(d.name)) continue;
      NodeNetworkStats e;
      e.name = d.name;
      e.rx_bytes = d.rx_bytes;
      e.tx_bytes = d.tx_bytes;
      e.rx_errors = d.rx_errors;
      e.tx_errors = d.tx_errors;
      e.drops_in = d.rx_drops;
      e.drops_out = d.tx_drops;
      // Must come before the sums, so that byte counts filled in from sysfs reach the totals too.
      enrichNodeNetworkStats(&e, host);
      stats->network_rx_bytes += e.rx_bytes;
      stats->network_tx_bytes += e.tx_bytes;
      stats->network.push_back(std::move(e));
    }
  }
  // Stops when entries exist, since their traffic is already summed, or when the file could not be
  // read, which leaves the totals as they were.
  if (!stats->network.empty() || !devs) return;
  // Only loopback (or nothing) listed: the all-interface totals, loopback included.
  for (const auto& d : *devs) {
    stats->network_rx_bytes += d.rx_bytes;
    stats->network_tx_bytes += d.tx_bytes;
  }
}

// The first usable line wins: either "reason=" with text behind it or a line without "=". Other
// key lines are passed over, so "time=5", "reason=" and "upgrade" on three lines give "upgrade".
std::string parseAgentRestartMarkerReason(std::string_view text) {
  for (std::string_view raw : base::Split(text, '\n')) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty()) continue;
    if (line.starts_with("reason=")) {
      std::string_view rest = base::TrimSpace(line.substr(7));
      if (!rest.empty()) return std::string(rest);
      continue;
    }
    if (line.find('=') == std::string_view::npos) return std::string(line);
  }
  return "";
}

void readAgentRestartMarker(NodeStats* stats, const std::filesystem::path& marker) {
  if (stats == nullptr) return;
  struct stat st {};
  // The marker's existence is the request and its modification time the moment of it; the content
  // only supplies the reason. A directory of that name doesn't count.
  if (::stat(marker.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return;
  stats->restart_required = true;
  stats->restart_required_at = FromTimespec(st.st_mtim);
  if (auto text = base::ReadFile(marker)) {
    stats->restart_required_reason =
        base::CapText(parseAgentRestartMarkerReason(*text), kHostTextMaxBytes);
  }
  if (stats->restart_required_reason.empty())
    stats->restart_required_reason = "agent restart required";
}

NodeStats CollectNodeStats(const NodeStatsSources& src) {
  NodeStats s;
  // 1. Times.
  const Time now = NowOf(src);
  s.collected_at = now;
  s.process_started_at = metrics::AgentStartTime();

  // 2. CPU against the shared previous sample.
  metrics::CpuUsageSampler& cpu = src.cpu ? *src.cpu : metrics::ProcessCpuSampler();
  s.cpu_usage = cpu.Sample().value_or(0.0);

  // 3. Memory.
  if (auto mem = ReadHostMemory(src.host)) {
    // Held at zero when available is not below total, since the unsigned difference would
    // otherwise wrap to a huge number. A total of 8000 with 2000 available gives 75 percent.
    const uint64_t used =
        mem->total_bytes > mem->available_bytes ? mem->total_bytes - mem->available_bytes : 0;
    s.memory_usage = 100.0 * static_cast<double>(used) / static_cast<double>(mem->total_bytes);
  }

  // 4. Disk of the root file system.
  struct statfs fs {};
  if (::statfs(src.host.root.c_str(), &fs) == 0) {
    const double bsize = static_cast<double>(fs.f_bsize);
    // Used space counts from all free blocks, but free space only from those open to ordinary
    // users, so reserved blocks are left out of the sum. With 100 blocks, 20 free and 15
    // available, usage is 80 / 95, about 84.2 percent.
    const double used = static_cast<double>(fs.f_blocks - fs.f_bfree) * bsize;
    const double free = static_cast<double>(fs.f_bavail) * bsize;
    // A file system that reports no blocks keeps usage at 0 instead of dividing zero by zero.
    if (used + free > 0) s.disk_usage = used / (used + free) * 100.0;
  }

  // 5. Network.
  collectNetworkStats(&s, src.host);

  // 6. Host uptime, else the agent's own running time.
  std::optional<uint64_t> uptime;
  if (auto text = base::ReadFile(src.host.Path("/proc/uptime"))) {
    std::string_view t = base::TrimSpace(*text);
    // Keeps the whole seconds of the first number: "12345.67 8910.11" becomes "12345". The parse
    // must then consume the entire piece, or the agent's own running time is used.
    t = t.substr(0, t.find_first_of(". "));
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec == std::errc() && end == t.data() + t.size() && !t.empty()) uptime = v;
  }
  s.uptime_seconds = uptime.value_or(static_cast<uint64_t>(metrics::getUptimeSeconds()));

  // 7. Package and restart state.
  AgentPackageStateCache& packages = src.packages ? *src.packages : agentPackageStateCache();
  std::tie(s.package_version, s.package_manager) = packages.cachedAgentPackageVersion(now);
  readAgentRestartMarker(&s, src.host.Path(agentRestartRequiredMarkerPath));
  return s;
}

// Usage figures, byte totals and times are written even at zero, while error counters and optional
// texts lose their key when zero or empty. A reader must take a missing key as that empty value.
void WriteJson(base::JsonWriter& w, const NodeStats& s) {
  auto opt_u = [&](std::string_view k, uint64_t v) {
    if (v != 0) w.Key(k).Uint(v);
  };
  auto opt_s = [&](std::string_view k, std::string_view v) {
    if (!v.empty()) w.Key(k).String(v);
  };
  w.BeginObject();
  w.Key("cpu_usage").Double(s.cpu_usage);
  w.Key("memory_usage").Double(s.memory_usage);
  w.Key("disk_usage").Double(s.disk_usage);
  w.Key("network_rx_bytes").Uint(s.network_rx_bytes);
  w.Key("network_tx_bytes").Uint(s.network_tx_bytes);
  if (!s.network.empty()) {
    w.Key("network").BeginArray();
    for (const auto& n : s.network) {
      w.BeginObject();
      w.Key("name").String(n.name);
      opt_s("oper_state", n.oper_state);
      w.Key("is_up").Bool(n.is_up);
      w.Key("rx_bytes").Uint(n.rx_bytes);
      w.Key("tx_bytes").Uint(n.tx_bytes);
      opt_u("rx_errors", n.rx_errors);
      opt_u("tx_errors", n.tx_errors);
      opt_u("drops_in", n.drops_in);
      opt_u("drops_out", n.drops_out);
      w.EndObject();
    }
    w.EndArray();
  }
  if (!s.mesh_routes.empty()) {
    w.Key("mesh_routes").BeginArray();
    // The text enters the output unquoted, so each entry must already be one complete JSON value.
    for (const auto& r : s.mesh_routes) w.RawValue(r.text);
    w.EndArray();
  }
  w.Key("uptime_seconds").Uint(s.uptime_seconds);
  w.Key("process_started_at").Time(s.process_started_at);
  opt_s("package_version", s.package_version);
  opt_s("package_manager", s.package_manager);
  if (s.restart_required) w.Key("restart_required").Bool(true);
  opt_s("restart_required_reason", s.restart_required_reason);
  // Written without a restart request too, then as the zero time; the restart_required key is what
  // signals a request.
  w.Key("restart_required_at").Time(s.restart_required_at);
  w.Key("collected_at").Time(s.collected_at);
  if (s.capabilities) {
    w.Key("capabilities");
    core::WriteJson(w, *s.capabilities);
  }
  if (s.exposure) w.Key("exposure").RawValue(s.exposure->text);
  w.EndObject();
}

std::string ToJson(const NodeStats& s) {
  base::JsonWriter w;
  WriteJson(w, s);
  return w.Take();
}

}  // namespace tavelo::control
