// The agent's side of the relay benchmark (scripts/bench-bridge): the service bridge behind a
// QUIC listener, exactly as the peer stream dispatch serves it, and the mesh service
// publisher, each relaying to the same targets, so that the script can drive iperf3 and a
// connection-rate client through both beside a plain socat proxy.
//
//   bridge_relay_peer pki <dir>      mesh CA, a node certificate (a.pem) and a "platform-"
//                                    one for the stream opener (p.pem)
//   bridge_relay_peer serve <dir> <quic host:port> <publish address> <service>=<port>:<target>...
//
// serve registers each service on the bridge under its name and publishes it on
// <publish address>:<port>; it prints "ready" and runs until SIGINT or SIGTERM.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "access/mesh_service_publisher.h"
#include "base/logger.h"
#include "base/signal_stop.h"
#include "base/task_group.h"
#include "bench/mesh_pki.h"
#include "dataplane/bridge/service_bridge.h"
#include "dataplane/conn/quic_endpoint.h"
#include "dataplane/conn/quic_hub.h"
#include "dataplane/conn/quic_server.h"
#include "dataplane/conn/stream_dispatch.h"
#include "metrics/shared_metrics.h"

namespace {

using namespace tavelo;
using namespace tavelo::dataplane;

int Fail(const std::string& why) {
  std::fprintf(stderr, "bridge_relay_peer: %s\n", why.c_str());
  return 1;
}

int Pki(const std::string& dir) {
  if (bench::MakeMeshPki(dir).empty()) return Fail("openssl failed");
  std::string cmd = "cd " + dir +
                    " && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                    " -keyout p.key -out p.csr -subj /CN=platform-bench 2>/dev/null"
                    " && openssl x509 -req -in p.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                    " -out p.pem -days 2 -extfile ext 2>/dev/null";
  return std::system(cmd.c_str()) == 0 ? 0 : Fail("openssl failed");
}

int Serve(const std::string& dir, const std::string& addr, const std::string& publish_ip,
          const std::vector<std::string>& specs) {
  base::SignalStop stop;
  serviceBridge bridge;
  std::vector<access::publishedService> published;
  for (const auto& spec : specs) {
    auto eq = spec.find('='), colon = spec.find(':');
    if (eq == std::string::npos || colon == std::string::npos) return Fail("bad service " + spec);
    std::string name = spec.substr(0, eq);
    int port = std::atoi(spec.substr(eq + 1, colon - eq - 1).c_str());
    std::string target = spec.substr(colon + 1);
    bridge.SetStaticService(name, target);
    published.push_back({.ID = name, .ListenPort = port, .Target = target});
  }
  auto publisher = access::meshServicePublishManager::newMeshServicePublisherForIPs(
      stop.token(), {publish_ip}, nullptr);
  if (!publisher) return Fail("no publish address");
  publisher->Update(published);

  auto tls = serverTLSConfig({dir + "/ca.pem", dir + "/a.pem", dir + "/a.key"});
  if (!tls) return Fail(tls.error().message());
  QuicLoop loop;
  auto ep = NewEndpoint(loop, &*tls, MeshQuicConfig(1433));
  if (!ep) return Fail(ep.error().message());
  auto listener = (*ep)->Listen(addr);
  if (!listener) return Fail(listener.error().message());
  metrics::Metrics m("agent", metrics::NewMetricsRegistry("agent"));
  quicHub hub(&m, nullptr, defaultQuicConnAlive);
  base::TaskGroup tasks;
  StreamDispatchHandles handles{.hub = hub, .tasks = tasks, .metrics = &m};
  handles.bridge = &bridge;
  std::printf("ready\n");
  std::fflush(stdout);
  std::jthread acceptor([&](std::stop_token) {
    for (;;) {
      auto conn = (*listener)->Accept(stop.token());
      if (!conn) return;
      hub.Add(*conn, false, true);
      startStreamDispatch(stop.token(), *conn, handles);
    }
  });
  stop.Wait();
  (*listener)->Close();
  acceptor.join();
  tasks.Stop();
  (void)publisher->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "pki") return Pki(args[1]);
  if (args.size() >= 5 && args[0] == "serve") {
    return Serve(args[1], args[2], args[3], std::vector<std::string>(args.begin() + 4, args.end()));
  }
  return Fail(
      "usage: pki <dir> | serve <dir> <quic host:port> <publish address> <svc>=<port>:<target>...");
}
