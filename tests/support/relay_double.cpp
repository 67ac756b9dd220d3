// A stand-in relay for the test suite, never part of the agent. It listens on the project's
// own QUIC endpoint under mesh TLS, takes each agent's IDENTIFY stream, and forwards relay
// envelopes between identified agents by their target id (the envelope removed, as a relay
// does). Commands come one per line from a control FIFO:
//   redirect <agent_id> <target>   a REDIRECT control message to that agent
//   drain <agent_id>               a REDIRECT without a target
// It writes one JSON line per event on standard output and ends on SIGTERM or SIGINT.
//
//   relay_double --listen=10.0.0.3:4500 --ca=ca.pem --cert=relay.pem --key=relay.key
//                --control=/tmp/x/control.fifo
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/signal_stop.h"
#include "base/task_group.h"
#include "dataplane/conn/quic_endpoint.h"
#include "dataplane/wire/codec.h"

using namespace tavelo;
using dataplane::QuicConnection;

namespace {

std::mutex out_mu;  // one line at a time on standard output

void Emit(nlohmann::json j) {
  std::lock_guard lock(out_mu);
  std::string line = j.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

class Relay {
 public:
  // Reads the IDENTIFY line of the connection's first stream, then forwards its datagrams.
  void Serve(std::stop_token stop, std::shared_ptr<QuicConnection> conn) {
    const std::string remote = conn->RemoteAddress();
    auto stream =
        conn->AcceptStream(stop, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    if (!stream) {
      Emit(
          {{"event", "identify_missing"}, {"remote", remote}, {"error", stream.error().message()}});
      conn->CloseWithError(0, "identify missing");
      return;
    }
    std::string line;
    uint8_t buf[512];
    while (line.find('\n') == std::string::npos && line.size() < 4096) {
      auto n = (*stream)->Read(buf, stop);
      if (!n || *n == 0) break;
      line.append(reinterpret_cast<const char*>(buf), *n);
    }
    auto j = nlohmann::json::parse(line.substr(0, line.find('\n')), nullptr, false);
    std::string agent_id;
    if (!j.is_discarded() && j.is_object() && j.value("type", "") == "IDENTIFY") {
      agent_id = j.value("agent_id", "");
    }
    if (agent_id.empty()) {
      Emit({{"event", "identify_invalid"}, {"remote", remote}, {"line", line}});
      conn->CloseWithError(0, "identify invalid");
      return;
    }
    {
      std::lock_guard lock(mu_);
      agents_[agent_id] = conn;
    }
    Emit({{"event", "identified"}, {"agent_id", agent_id}, {"remote", remote}, {"raw", line}});

    std::set<std::string> reported;  // first forward per target, first drop per reason
    for (;;) {
      auto d = conn->ReceiveDatagram(stop);
      if (!d) break;
      auto env = dataplane::ParseRelayDatagram(*d);
      std::string note;
      if (!env) {
        note = "drop:" + env.error().message();
      } else {
        std::shared_ptr<QuicConnection> to = Agent(std::string(env->target_peer_id));
        if (!to) {
          note = "drop:unknown target " + std::string(env->target_peer_id);
        } else if (auto sent = to->SendDatagram(env->payload); !sent) {
          note = "drop:" + sent.error().message();
        } else {
          note = "forwarded:" + std::string(env->target_peer_id);
        }
      }
      if (reported.insert(note).second) {
        Emit({{"event", note.starts_with("drop:") ? "drop" : "forwarded"},
              {"from", agent_id},
              {"detail", note}});
      }
    }
    {
      std::lock_guard lock(mu_);
      if (agents_[agent_id] == conn) agents_.erase(agent_id);
    }
    auto closed = conn->Closed();
    Emit({{"event", "closed"},
          {"agent_id", agent_id},
          {"reason", closed ? closed->reason : std::string()}});
  }

  // One control line.
  void Command(const std::string& line) {
    std::istringstream in(line);
    std::string cmd, agent, target;
    in >> cmd >> agent >> target;
    if (cmd != "redirect" && cmd != "drain") {
      Emit({{"event", "control_unknown"}, {"line", line}});
      return;
    }
    if (cmd == "drain") target.clear();
    auto conn = Agent(agent);
    if (!conn) {
      Emit({{"event", "control_no_agent"}, {"agent_id", agent}});
      return;
    }
    auto stream = conn->OpenStreamSync();
    if (!stream) {
      Emit({{"event", "redirect_failed"}, {"error", stream.error().message()}});
      return;
    }
    std::string msg = nlohmann::json{{"type", "REDIRECT"}, {"target", target}}.dump();
    auto w = (*stream)->Write(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
    (*stream)->Close();
    Emit({{"event", w ? "redirect_sent" : "redirect_failed"},
          {"agent_id", agent},
          {"target", target}});
  }

 private:
  std::shared_ptr<QuicConnection> Agent(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = agents_.find(id);
    return it == agents_.end() ? nullptr : it->second;
  }

  std::mutex mu_;                                                  // guards agents_
  std::map<std::string, std::shared_ptr<QuicConnection>> agents_;  // agent id -> connection
};

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> flags;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto eq = a.find('=');
    if (a.rfind("--", 0) != 0 || eq == std::string::npos) {
      std::fprintf(stderr, "usage: relay_double --listen= --ca= --cert= --key= --control=\n");
      return 2;
    }
    flags[a.substr(2, eq - 2)] = a.substr(eq + 1);
  }
  base::SignalStop stop;
  dataplane::QuicLoop loop;
  auto tls = dataplane::serverTLSConfig({flags["ca"], flags["cert"], flags["key"]});
  if (!tls) {
    std::fprintf(stderr, "tls: %s\n", tls.error().message().c_str());
    return 1;
  }
  dataplane::QuicConfig q;
  q.max_idle_timeout = std::chrono::seconds(30);
  q.keep_alive_period = std::chrono::seconds(5);
  q.initial_packet_size = 1452;
  auto endpoint = dataplane::NewEndpoint(loop, &*tls, q);
  if (!endpoint) return 1;
  auto listener = (*endpoint)->Listen(flags["listen"]);
  if (!listener) {
    std::fprintf(stderr, "listen: %s\n", listener.error().message().c_str());
    return 1;
  }
  Relay relay;
  base::TaskGroup tasks;
  tasks.Spawn(stop.token(), [&](std::stop_token st) {
    for (;;) {
      auto conn = (*listener)->Accept(st);
      if (!conn) return;
      Emit({{"event", "accepted"}, {"remote", (*conn)->RemoteAddress()}});
      tasks.Spawn(st, [&relay, c = *conn](std::stop_token s) { relay.Serve(s, c); });
    }
  });
  if (!flags["control"].empty()) {
    // Opened for writing too, so the FIFO never reads as ended between writers.
    int fd = ::open(flags["control"].c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      std::perror("control");
      return 1;
    }
    tasks.Spawn(stop.token(), [&relay, fd](std::stop_token st) {
      std::string pending;
      char buf[256];
      while (!st.stop_requested()) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 200) <= 0) continue;  // wakes now and then to see the stop
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) continue;
        pending.append(buf, static_cast<size_t>(n));
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
          relay.Command(pending.substr(0, nl));
          pending.erase(0, nl + 1);
        }
      }
      ::close(fd);
    });
  }
  Emit({{"event", "listening"}, {"addr", (*listener)->Address()}});
  stop.Wait();
  (*listener)->Close();
  tasks.Stop();
  return 0;
}
