// The mesh DNS server under dnsperf on loopback, beside dnsmasq answering the same names from
// its own configuration, for four mixes: mesh names, zone wildcard and CNAME names, names
// that are refused, and names forwarded to a loopback dnsmasq. Each benchmark runs dnsperf
// twice (3 s, 4 clients, 100 queries outstanding): once for the queries per second, once
// listing every answer for the 99th-percentile latency.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/http/http_server.h"
#include "base/logger.h"
#include "base/process.h"
#include "control/coordinator_client.h"
#include "dns/magic_dns_server.h"

namespace {

using namespace tavelo;

// Number of mesh names both servers must hold: PeersJson, the dnsmasq host records and the query
// lists in Mix all run to this bound, so changing it changes all three together.
constexpr int kPeers = 200;

// Binding with the port left at zero makes the kernel pick an unused loopback port, and
// getsockname reads the choice back. The socket is closed before returning, so the number is only
// a choice and nothing holds it until the server started on it binds.
int FreeUdpPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string PeersJson() {
  std::string out = "[";
  for (int i = 0; i < kPeers; ++i) {
    out += (i ? "," : "") + std::string(R"({"id":"n)") + std::to_string(i) +
           R"(","mesh_ip":"100.64.)" + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) +
           R"(","dns_name":"node)" + std::to_string(i) +
           R"(.tavelo.mesh","last_seen":"0001-01-01T00:00:00Z"})";
  }
  return out + "]";
}

// The forwarder's targets value is a JSON array held inside a JSON string, which is why its inner
// quotes stay escaped within the raw literal. The zone records mirror the dnsmasq arguments in
// Servers, so a name added here has to be added there too.
const char* kSync = R"({"version":1,"full":true,"zones":[{"domain":"bench.example","enabled":true,
  "records":[{"name":"*.dev","type":"A","content":"192.0.2.5","ttl":60,"enabled":true},
             {"name":"web","type":"CNAME","content":"app.bench.example","ttl":60,"enabled":true},
             {"name":"app","type":"A","content":"192.0.2.7","ttl":60,"enabled":true}]}],
  "forwarders":[{"domain":"fwd.test","enabled":true,"targets":"[\"127.0.0.1:%PORT%\"]"}]})";

// dnsmasq, the coordinator stand-in and the agent's DNS server, made once for every benchmark.
struct Servers {
  std::string dir;
  int dnsmasq_port = FreeUdpPort();
  int agent_port = FreeUdpPort();
  pid_t dnsmasq = -1;
  std::unique_ptr<base::HttpServer> coordinator;
  std::jthread coordinator_thread;
  std::unique_ptr<control::Client> client;
  base::Logger log{"agent", -1};
  // Declared after client and log, which the loop uses through pointers, so the thread is also
  // destroyed before them.
  std::jthread dns;
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;

  Servers() {
    char tmpl[] = "/tmp/tavelo-dns-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    // -k keeps dnsmasq in the foreground, so the pid from fork stays the one the destructor
    // signals. The empty config file, --no-resolv and --no-hosts keep the host's own settings out
    // of the answers, and the zero cache size turns its cache off.
    std::vector<std::string> args = {"-k",
                                     "--conf-file=/dev/null",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--pid-file=",
                                     "--user=root",
                                     "--listen-address=127.0.0.1",
                                     "--bind-interfaces",
                                     "--port=" + std::to_string(dnsmasq_port),
                                     "--cache-size=0",
                                     "--address=/dev.bench.example/192.0.2.5",
                                     "--host-record=app.bench.example,192.0.2.7",
                                     "--cname=web.bench.example,app.bench.example",
                                     "--address=/fwd.test/192.0.2.9"};
    for (int i = 0; i < kPeers; ++i) {
      args.push_back("--host-record=node" + std::to_string(i) + ".tavelo.mesh,100.64." +
                     std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
    }
    // Forked before this constructor starts its coordinator and DNS threads. The argv entries
    // point into args, which the child has as its own copy until exec; if exec fails, _exit ends
    // the child without running the parent's exit handlers.
    dnsmasq = ::fork();
    if (dnsmasq == 0) {
      std::vector<char*> argv = {const_cast<char*>("dnsmasq")};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("dnsmasq", argv.data());
      ::_exit(127);
    }
    std::string sync = kSync;
    // The agent's forwarder points at the same dnsmasq that serves as the comparison, so one
    // process plays both parts. The 6 is the length of the placeholder; if that text left kSync,
    // find would return npos and replace would throw.
    sync.replace(sync.find("%PORT%"), 6, std::to_string(dnsmasq_port));
    std::string peers = PeersJson();
    auto server = base::HttpServer::Create(
        "127.0.0.1:0", [peers, sync](base::ResponseWriter& w, base::HttpRequest& r) {
          w.Header().Set("Content-Type", "application/json");
          // Any path other than /v1/peers gets the sync document.
          w.Write(r.path == "/v1/peers" ? peers : sync);
        });
    coordinator = std::move(*server);
    coordinator_thread = std::jthread([this] { (void)coordinator->Serve(); });
    while (coordinator->port() == 0) std::this_thread::yield();
    // The server was asked for port 0, so the URL can be built only after the wait above has seen
    // the real port.
    client = std::move(*control::Client::Create(
        "http://127.0.0.1:" + std::to_string(coordinator->port()), "bench"));

    core::Config cfg;
    cfg.MagicDNSAddr = "127.0.0.1:" + std::to_string(agent_port);
    cfg.MagicDNSDomain = "tavelo.mesh";
    cfg.MagicDNSTTL = 30;
    cfg.MagicDNSRefresh = 30;
    dns::MagicDNSOptions opts;
    opts.resolv_conf = dir + "/resolv.conf";  // absent: no static upstreams
    opts.resolver.container_markers = {dir};  // never touch the host's resolver
    opts.sync_first_delay = std::chrono::milliseconds(0);
    // cfg and opts are captured by value because they are locals of this constructor and the
    // thread outlives it.
    dns = std::jthread([this, cfg, opts](std::stop_token st) {
      dns::magicDNSLoop(st, cfg, client.get(), "", &log, opts);
    });
  }
  ~Servers() {
    // The DNS loop is stopped and joined first, while the coordinator and client it uses still
    // exist. The coordinator's thread is joined later, when the members are destroyed, ahead of
    // the server object it runs on.
    dns.request_stop();
    dns.join();
    coordinator->Close();
    ::kill(dnsmasq, SIGTERM);
    std::filesystem::remove_all(dir);
  }
};

// Built on first use and torn down at program exit. DnsPerf calls this as well, so the Servers
// constructor must not run DnsPerf: that would re-enter the static's initialisation.
Servers& Env() {
  static Servers s;
  return s;
}

struct PerfResult {
  double qps = 0, p99_ms = 0, completed_pct = 0;
  std::string rcodes;
};

// One dnsperf run: `verbose` lists every answer with its latency (which slows dnsperf
// itself, so the rate comes from a run without it).
PerfResult DnsPerf(int port, const std::vector<std::string>& queries, bool once = false,
                   bool verbose = true) {
  auto& env = Env();
  std::string file = env.dir + "/queries.txt";
  {
    // The inner scope closes the file, and so flushes it, before dnsperf opens it. Each run
    // overwrites the same file, so runs must not overlap.
    std::ofstream f(file);
    for (const auto& q : queries) f << q << "\n";
  }
  std::vector<std::string> args = {
      "-s", "127.0.0.1", "-p", std::to_string(port), "-d", file, "-c", "4", "-q", "100",
      "-t", "2",         "-v"};
  // With `once` the query file is sent a single time; otherwise it is repeated for 3 seconds.
  for (const auto& a :
       once ? std::vector<std::string>{"-n", "1"} : std::vector<std::string>{"-l", "3"})
    args.push_back(a);
  auto run = base::RunProcess({}, {.program = "dnsperf", .args = args});
  PerfResult r;
  // A run without a status returns all zeros and no codes, which the readiness loop rejects
  // through completed_pct.
  if (!run.status) return r;
  std::vector<double> lat;
  std::istringstream in(run.out);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("> ")) {
      auto sp = line.rfind(' ');
      // The latency is the last field of an answer line, in seconds; it becomes milliseconds
      // below.
      lat.push_back(std::stod(line.substr(sp + 1)));
    } else if (auto p = line.find("Queries per second:"); p != std::string::npos) {
      r.qps = std::stod(line.substr(p + 19));
    } else if (auto p2 = line.find("Queries completed:"); p2 != std::string::npos) {
      auto open = line.find('(');
      r.completed_pct = std::stod(line.substr(open + 1));
    } else if (auto p3 = line.find("Response codes:"); p3 != std::string::npos) {
      r.rcodes = line.substr(p3 + 15);
    }
  }
  if (!lat.empty()) {
    std::sort(lat.begin(), lat.end());
    // With 1,000 answers this picks index 990 of the sorted list; with a single answer, index 0.
    r.p99_ms = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)] * 1000;
  }
  return r;
}

// The case numbers must match the order of kMixNames and the first benchmark argument. In the zone
// mix, odd i gives a distinct wildcard name such as h1.dev.bench.example, while even i repeats the
// one CNAME.
std::vector<std::string> Mix(int mix) {
  std::vector<std::string> q;
  for (int i = 0; i < kPeers; ++i) {
    switch (mix) {
      case 0:
        q.push_back("node" + std::to_string(i) + ".tavelo.mesh A");
        break;
      case 1:
        q.push_back(i % 2 ? "h" + std::to_string(i) + ".dev.bench.example A"
                          : "web.bench.example A");
        break;
      case 2:
        q.push_back("n" + std::to_string(i) + ".nowhere.example A");
        break;
      case 3:
        q.push_back("h" + std::to_string(i) + ".fwd.test A");
        break;
    }
  }
  return q;
}

const char* kMixNames[] = {"mesh", "zone", "refused", "forwarded"};

void BM_DNSServer(benchmark::State& state) {
  auto& env = Env();
  int mix = static_cast<int>(state.range(0));
  bool agent = state.range(1) == 1;
  // The agent answers once the peers and the sync have arrived.
  for (int i = 0; i < 500; ++i) {
    // The first name needs the peer list and the second needs the sync, so both must have arrived.
    // Requiring 100 percent completion matters because a failed run has no codes and would
    // otherwise look ready. After 500 tries the benchmark goes ahead regardless.
    auto probe = DnsPerf(env.agent_port, {"node0.tavelo.mesh A", "web.bench.example A"}, true);
    if (probe.rcodes.find("NXDOMAIN") == std::string::npos &&
        probe.rcodes.find("REFUSED") == std::string::npos && probe.completed_pct == 100)
      break;
  }
  PerfResult r;
  int port = agent ? env.agent_port : env.dnsmasq_port;
  for (auto _ : state) {
    r = DnsPerf(port, Mix(mix), false, false);
    // Only the latency comes from this second run; the completion figure and the codes in the
    // label belong to the first, like the rate.
    r.p99_ms = DnsPerf(port, Mix(mix)).p99_ms;
  }
  state.counters["qps"] = r.qps;
  state.counters["p99_ms"] = r.p99_ms;
  state.counters["completed_pct"] = r.completed_pct;
  state.SetLabel(std::string(agent ? "agent " : "dnsmasq ") + kMixNames[mix] + ":" + r.rcodes);
}
// The agent and dnsmasq alternate within each mix, so both meet the same machine load.
BENCHMARK(BM_DNSServer)
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({2, 1})
    ->Args({2, 0})
    ->Args({3, 1})
    ->Args({3, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
