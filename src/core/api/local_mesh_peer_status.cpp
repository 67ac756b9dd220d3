/*
 * Answers a GET from loopback with a JSON description of the local mesh peer. The method is
 * checked first and the address second, and only then are capabilities and the router reading
 * collected, anew for each request. The configuration is captured when the handler is built, so
 * later changes to the caller's copy are not seen, whereas the router and clock functions are
 * called each time. The body is completed before any status is sent, so an encoding failure can
 * still be answered with 500.
 */
#include "core/api/local_mesh_peer_status.h"

#include "base/json/json_writer.h"
#include "base/net/host_port.h"
#include "base/net/ip_addr.h"
#include "base/net/url.h"
#include "base/text.h"
#include "core/build_info.h"

namespace tavelo::core {

namespace {

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

// The first three fields are present in every answer; the rest are left out when empty, and a
// policy version of 0 counts as empty.
void WriteRouterLANExit(base::JsonWriter& w, const LocalRouterLANExitStatus& r) {
  w.BeginObject();
  w.Key("supported").Bool(r.supported);
  w.Key("ready").Bool(r.ready);
  w.Key("state").String(r.state);
  if (!r.reason.empty()) w.Key("reason").String(r.reason);
  if (r.active_policy_version != 0) w.Key("active_policy_version").Int(r.active_policy_version);
  if (!r.active_policy_hash.empty()) w.Key("active_policy_hash").String(r.active_policy_hash);
  if (!r.active_exit_peer_id.empty()) w.Key("active_exit_peer_id").String(r.active_exit_peer_id);
  if (!r.active_exit_mesh_ipv4.empty())
    w.Key("active_exit_mesh_ipv4").String(r.active_exit_mesh_ipv4);
  if (!r.active_exits.empty()) {
    w.Key("active_exits").BeginArray();
    for (const auto& e : r.active_exits) {
      w.BeginObject().Key("peer_id").String(e.peer_id).Key("mesh_ipv4").String(e.mesh_ipv4);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

}  // namespace

LocalRouterLANExitStatus localRouterLANExitStatus(const std::optional<RouterLANExitReading>& r) {
  LocalRouterLANExitStatus s;
  // Without a reading the type's default values are reported unchanged.
  if (!r) return s;
  s.state = Trim(r->state);
  // A reading with a blank state is reported as "disabled", so the field is never empty when there
  // is a reading.
  if (s.state.empty()) s.state = "disabled";
  s.reason = Trim(r->reason);
  s.ready = r->enabled;
  s.active_policy_version = r->policy_version;
  s.active_policy_hash = r->policy_hash;
  s.active_exit_peer_id = r->gateway_id;
  s.active_exit_mesh_ipv4 = r->gateway_ip;
  s.active_exits = r->gateways;
  if (s.active_exits.empty() && !base::TrimSpace(r->gateway_ip).empty()) {
    s.active_exits.push_back({Trim(r->gateway_id), Trim(r->gateway_ip)});
  }
  return s;
}

bool localMeshPeerRequestFromLoopback(const base::HttpRequest& r) {
  std::string_view remote = base::TrimSpace(r.remote_addr);
  std::string_view host = remote;
  if (auto hp = base::SplitHostPort(remote)) host = hp->first;
  // The host must parse as an IP, so unlike IsLoopbackRemote this refuses an empty address and the
  // name "localhost".
  auto ip = base::IPAddr::Parse(host);
  return ip && ip->IsLoopback();
}

std::string localMeshPeerCoordinatorID(std::string_view coordinator_url) {
  const std::string trimmed = Trim(coordinator_url);
  if (trimmed.empty()) return "";
  // Text that yields no URL host is used whole.
  std::string host = trimmed;
  if (auto url = base::ParseURL(trimmed); url && !url->host.empty()) host = url->Hostname();
  const std::string lower = base::FoldLower(base::TrimSpace(host));
  std::string out;
  bool in_run = false;
  // A run of characters other than ASCII letters and digits becomes a single dash, so "a..b" turns
  // into "a-b". Different hosts can therefore share an id, as "a.b" and "a-b" do.
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += '-';
      in_run = true;
    }
  }
  // A host without a letter or digit leaves at most a dash and gives an empty id, which the
  // handler then omits from its answer.
  const size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return "";
  // Cuts the outer dashes: in "-a-b-" the first kept index is 1 and the last is 3, so 3 - 1 + 1 =
  // 3 characters remain, "a-b".
  out = out.substr(first, out.find_last_not_of('-') - first + 1);
  return "mesh-" + out;
}

base::HttpHandler handleLocalMeshPeerStatus(Config cfg, LocalMeshPeerStatusInputs in) {
  return [cfg = std::move(cfg), in = std::move(in)](base::ResponseWriter& w, base::HttpRequest& r) {
    if (r.method != "GET") {
      // HTTP requires a 405 answer to name the allowed methods in this header.
      w.Header().Set("Allow", "GET");
      base::WriteHttpError(w, "method not allowed", 405);
      return;
    }
    if (!localMeshPeerRequestFromLoopback(r)) {
      base::WriteHttpError(w, "local mesh peer status is only available from loopback", 403);
      return;
    }
    const std::string ipv6[] = {in.local_mesh_ipv6};
    const AgentCapabilities caps = CollectCapabilities(cfg, ipv6, in.probes);
    const std::string peer_id = Trim(in.local_id);
    const std::string coordinator = Trim(cfg.CoordinatorURL);
    // With no router function set, an absent reading is passed on and the default status is
    // reported.
    const auto router =
        localRouterLANExitStatus(in.router ? in.router() : std::optional<RouterLANExitReading>());
    const auto now = in.now ? in.now() : std::chrono::system_clock::now();

    base::JsonWriter j;
    // A blank value leaves its key out instead of writing an empty string, so readers must treat
    // these keys as optional.
    auto opt = [&](std::string_view key, const std::string& v) {
      if (!v.empty()) j.Key(key).String(v);
    };
    j.BeginObject();
    j.Key("contract_version").String(localMeshPeerStatusContract);
    opt("peer_id", peer_id);
    opt("coordinator_url", coordinator);
    opt("coordinator_id", localMeshPeerCoordinatorID(cfg.CoordinatorURL));
    opt("mesh_ipv4", Trim(in.local_mesh_ip));
    opt("mesh_ipv6", Trim(in.local_mesh_ipv6));
    opt("mesh_interface", Trim(cfg.TunName));
    // Derived from settings alone, with no connection tried: a peer id without a coordinator URL
    // gives enrolled true and online false.
    j.Key("online").Bool(!peer_id.empty() && !coordinator.empty());
    j.Key("enrolled").Bool(!peer_id.empty());
    j.Key("capabilities");
    WriteJson(j, caps);
    j.Key("router_lan_exit");
    WriteRouterLANExit(j, router);
    j.Key("agent_version").String(build_info::Version);
    j.Key("updated_at").Time(now);
    j.EndObject();
    // Has to come before the 200 below, because the status cannot be changed once it is sent.
    auto body = j.Finish();
    if (!body) {
      base::WriteHttpError(w, "encode local mesh peer status", 500);
      return;
    }
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    w.Write(*body + "\n");
  };
}

}  // namespace tavelo::core
