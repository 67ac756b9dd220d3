// Test fixture around tests/support/coordinator_double.py, the scripted stand-in for the
// coordinator: starts it on a free port (plain HTTP, or HTTPS under a fresh test CA), scripts its
// replies per endpoint, reads back every request it received, and stops it when the fixture goes
// away.
//
//   CoordinatorDouble coord({.tls = true});
//   coord.Script("POST", "/v1/heartbeat", {{.status = 401, .body = "expired",
//                                           .headers = {{"X-Node-Token-Expired", "1"}}}});
//   ... run the agent with --coordinator-url=coord.url() ...
//   ASSERT_TRUE(coord.WaitForRequests("POST", "/v1/heartbeat", 1));
//   auto hb = coord.Requests("POST", "/v1/heartbeat");
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testutil/testutil.h"

namespace tavelo::testing {

struct DoubleReply {
  int status = 200;
  std::string body;       // sent as it is
  std::string body_file;  // when set, the file's bytes are the body (read at each request)
  std::map<std::string, std::string> headers;
  int delay_ms = 0;   // wait before answering
  bool drop = false;  // close the connection without answering
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first header of that name (case-insensitive).
  std::optional<std::string> Header(const std::string& name) const;
};

class CoordinatorDouble {
 public:
  struct Options {
    bool tls = false;
    // Serve inside this network namespace (empty: the test's own) on this address, which the
    // HTTPS certificate then names too.
    std::string netns;
    std::string bind = "127.0.0.1";
  };
  explicit CoordinatorDouble(Options options);
  CoordinatorDouble() : CoordinatorDouble(Options{}) {}
  ~CoordinatorDouble();
  CoordinatorDouble(const CoordinatorDouble&) = delete;
  CoordinatorDouble& operator=(const CoordinatorDouble&) = delete;

  // "http://ADDRESS:PORT" or "https://ADDRESS:PORT" (the bind address).
  std::string url() const;
  int port() const { return port_; }
  // The test CA that signed the HTTPS certificate (TLS only).
  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }

  // Replies for requests to `path` (without query; `query`, when given, must match exactly).
  // The n-th matching request gets replies[n], the last one repeats. Replaces an earlier script
  // for the same method, path and query, and starts every route's count again.
  void Script(const std::string& method, const std::string& path, std::vector<DoubleReply> replies,
              std::optional<std::string> query = std::nullopt);
  void ClearScript();
  // The peer list served when "/v1/peers" is not scripted: these records, each with the
  // endpoints its node last advertised in a heartbeat (as given until one arrives).
  void ServePeersWithAdvertisedEndpoints(const std::string& peers_json);
  // The unscripted heartbeat reply makes `node_id` the exit node (masquerading when asked)
  // and every other node select it; an empty id ends that.
  void MakeExitNode(const std::string& node_id, bool masquerade = true);
  // Every ACL payload served, scripted or not, carries these "lan_routes" (a JSON array).
  void ServeLANRoutes(const std::string& lan_routes_json);

  // The node's ingress services, served at "/v1/agent/ingress-services" from now on as
  // {"updated_at": ..., "services": `services_json`} (a JSON list of ingress resources).
  void ServeIngressServices(const std::string& services_json);

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(const std::string& method, const std::string& path) const;
  bool WaitForRequests(const std::string& method, const std::string& path, size_t count,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  struct Route {
    std::string method, path;
    std::optional<std::string> query;
    std::vector<DoubleReply> replies;
  };
  void WriteScript() const;
  void MakeCertificates();

  TempDir tmp_;
  std::filesystem::path dir_;
  bool tls_ = false;
  std::string bind_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::vector<Route> routes_;
};

}  // namespace tavelo::testing
