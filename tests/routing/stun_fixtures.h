// Real STUN servers for the prober's tests: Debian's coturn (`turnserver`) in STUN-only mode on
// an address and port of the test's choosing, optionally inside a network namespace, with no
// configuration file, database or pid file outside its own temporary folder; and three
// namespaces where a client reaches the server through a router that masquerades.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dataplane/netns_pair.h"
#include "testutil/testutil.h"

namespace tavelo::routing::testing {

using tavelo::testing::BackgroundProcess;
using tavelo::testing::TempDir;

class Turnserver {
 public:
  // Listens on UDP (and TCP) `ip`:`port`; inside `netns` when it is not empty.
  Turnserver(const std::string& ip, int port, const std::string& netns = "") {
    std::vector<std::string> argv;
    if (!netns.empty()) argv = {"ip", "netns", "exec", netns};
    for (std::string a : {"turnserver", "-n", "--stun-only", "--no-tls", "--no-dtls", "--no-cli",
                          "--simple-log", "-v", "-m", "1", "--log-file", "stdout"})
      argv.push_back(a);
    for (std::string a : std::vector<std::string>{
             "--listening-ip", ip, "--listening-port", std::to_string(port), "--pidfile",
             (dir_ / "turnserver.pid").string(), "--db", (dir_ / "turndb").string()})
      argv.push_back(a);
    proc_ = std::make_unique<BackgroundProcess>(argv, dir_ / "turnserver.log");
  }

  // Whether its UDP listener is bound; the bind comes before this line.
  bool WaitReady() {
    return tavelo::testing::WaitFor(
        [&] { return proc_->Output().find("UDP listener opened on") != std::string::npos; },
        std::chrono::seconds(20));
  }
  void Stop() { proc_->Stop(); }
  std::string Output() const { return proc_->Output(); }

 private:
  TempDir dir_;
  std::unique_ptr<BackgroundProcess> proc_;
};

// Client 10.91.1.2 -> router 10.91.1.1 | 10.91.2.1 (masquerade out of its server side) ->
// server 10.91.2.2. Names carry the process id and a counter; the addresses live only inside
// the namespaces.
class StunNatNamespaces {
 public:
  static constexpr const char* kClientIP = "10.91.1.2";
  static constexpr const char* kRouterOutsideIP = "10.91.2.1";
  static constexpr const char* kServerIP = "10.91.2.2";

  StunNatNamespaces() {
    static std::atomic<int> seq{0};
    const std::string id = std::to_string(::getpid()) + "x" + std::to_string(seq++);
    client_ = "tsc" + id;
    router_ = "tsr" + id;
    server_ = "tss" + id;
    for (const auto& ns : {client_, router_, server_}) {
      Must({"ip", "netns", "add", ns});
      Must({"ip", "-n", ns, "link", "set", "lo", "up"});
    }
    Must({"ip", "link", "add", "c0" + id, "netns", client_, "type", "veth", "peer", "name",
          "r0" + id, "netns", router_});
    Must({"ip", "link", "add", "r1" + id, "netns", router_, "type", "veth", "peer", "name",
          "s0" + id, "netns", server_});
    Addr(client_, "c0" + id, "10.91.1.2/24");
    Addr(router_, "r0" + id, "10.91.1.1/24");
    Addr(router_, "r1" + id, "10.91.2.1/24");
    Addr(server_, "s0" + id, "10.91.2.2/24");
    Must({"ip", "-n", client_, "route", "add", "default", "via", "10.91.1.1"});
    Must({"ip", "netns", "exec", router_, "sysctl", "-qw", "net.ipv4.ip_forward=1"});
    Nft("table ip stunnat {\n"
        "  chain postrouting_nat { type nat hook postrouting priority 100; oifname \"r1" +
        id +
        "\" masquerade; }\n"
        "  chain forward_filter { type filter hook forward priority 0; }\n"
        "}\n");
  }
  ~StunNatNamespaces() {
    for (const auto& ns : {client_, router_, server_})
      tavelo::testing::Run({"ip", "netns", "del", ns});
  }
  StunNatNamespaces(const StunNatNamespaces&) = delete;
  StunNatNamespaces& operator=(const StunNatNamespaces&) = delete;

  const std::string& client() const { return client_; }
  const std::string& server() const { return server_; }

  // The router forwards nothing more to the server's UDP `port`.
  void DropToServer(int port) {
    Nft("add rule ip stunnat forward_filter ip daddr " + std::string(kServerIP) + " udp dport " +
        std::to_string(port) + " drop\n");
  }

  // Runs `fn` on a thread inside the client namespace and waits for it; sockets it opens
  // belong to that namespace.
  void RunInClient(const std::function<void()>& fn) const {
    tavelo::dataplane::testing::NetnsPair::RunIn(client_, fn);
  }

 private:
  static void Must(const std::vector<std::string>& argv) {
    auto r = tavelo::testing::Run(argv);
    ASSERT_EQ(r.exit_code, 0) << argv[0] << " " << argv[1] << ": " << r.err;
  }
  void Addr(const std::string& ns, const std::string& dev, const std::string& cidr) {
    Must({"ip", "-n", ns, "addr", "add", cidr, "dev", dev});
    Must({"ip", "-n", ns, "link", "set", dev, "up"});
  }
  void Nft(const std::string& script) {
    tavelo::testing::RunOptions opts;
    opts.stdin_data = script;
    auto r = tavelo::testing::Run({"ip", "netns", "exec", router_, "nft", "-f", "-"}, opts);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  std::string client_, router_, server_;
};

}  // namespace tavelo::routing::testing
