#include "testutil/coordinator_double.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "testutil/test_pki.h"

namespace tavelo::testing {

namespace {

bool EqualFold(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

std::optional<std::string> RecordedRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return std::nullopt;
}

CoordinatorDouble::CoordinatorDouble(Options options)
    : dir_(tmp_.path()), tls_(options.tls), bind_(options.bind) {
  if (tls_) MakeCertificates();
  std::vector<std::string> args;
  if (!options.netns.empty()) args = {"ip", "netns", "exec", options.netns};
  args.insert(args.end(),
              {"python3", std::string(TAVELO_SOURCE_DIR) + "/tests/support/coordinator_double.py",
               "--state-dir", dir_.string(), "--bind", bind_});
  if (tls_) {
    args.insert(args.end(), {"--tls-cert", (dir_ / "server.pem").string(), "--tls-key",
                             (dir_ / "server.key").string()});
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    execvp(argv[0], argv.data());
    _exit(127);
  }
  bool up =
      WaitFor([&] { return std::filesystem::exists(dir_ / "port"); }, std::chrono::seconds(20));
  if (!up) throw std::runtime_error("coordinator double did not start");
  port_ = std::stoi(ReadFile(dir_ / "port"));
}

CoordinatorDouble::~CoordinatorDouble() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

std::string CoordinatorDouble::url() const {
  const std::string host = bind_.find(':') == std::string::npos ? bind_ : "[" + bind_ + "]";
  return (tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
}

void CoordinatorDouble::MakeCertificates() {
  TestPki pki(dir_);
  LeafOptions leaf = LocalServer();
  if (bind_ != "127.0.0.1" && bind_ != "::1") leaf.san += ",IP:" + bind_;
  pki.MakeLeaf("server", pki.MakeCA("ca"), leaf);
}

void CoordinatorDouble::Script(const std::string& method, const std::string& path,
                               std::vector<DoubleReply> replies, std::optional<std::string> query) {
  std::erase_if(routes_, [&](const Route& r) {
    return r.method == method && r.path == path && r.query == query;
  });
  routes_.push_back(Route{method, path, std::move(query), std::move(replies)});
  WriteScript();
}

void CoordinatorDouble::ClearScript() {
  routes_.clear();
  WriteScript();
}

void CoordinatorDouble::ServePeersWithAdvertisedEndpoints(const std::string& peers_json) {
  WriteFile(dir_ / "peers.json.tmp", peers_json);
  std::filesystem::rename(dir_ / "peers.json.tmp", dir_ / "peers.json");
}

void CoordinatorDouble::MakeExitNode(const std::string& node_id, bool masquerade) {
  WriteFile(dir_ / "exit.json.tmp",
            nlohmann::json{{"node_id", node_id}, {"masquerade", masquerade}}.dump());
  std::filesystem::rename(dir_ / "exit.json.tmp", dir_ / "exit.json");
}

void CoordinatorDouble::ServeLANRoutes(const std::string& lan_routes_json) {
  WriteFile(dir_ / "lan_routes.json.tmp", lan_routes_json);
  std::filesystem::rename(dir_ / "lan_routes.json.tmp", dir_ / "lan_routes.json");
}

void CoordinatorDouble::ServeIngressServices(const std::string& services_json) {
  Script("GET", "/v1/agent/ingress-services",
         {{.body = R"({"updated_at":"2026-01-01T00:00:00Z","services":)" + services_json + "}"}});
}

void CoordinatorDouble::WriteScript() const {
  nlohmann::json routes = nlohmann::json::array();
  for (const auto& r : routes_) {
    nlohmann::json route = {{"method", r.method}, {"path", r.path}};
    if (r.query) route["query"] = *r.query;
    nlohmann::json replies = nlohmann::json::array();
    for (const auto& rep : r.replies) {
      nlohmann::json reply = {{"status", rep.status},
                              {"body", rep.body},
                              {"headers", rep.headers},
                              {"delay_ms", rep.delay_ms},
                              {"drop", rep.drop}};
      if (!rep.body_file.empty()) reply["body_file"] = rep.body_file;
      replies.push_back(reply);
    }
    route["replies"] = replies;
    routes.push_back(route);
  }
  // A counter in the text makes every write a new script, so counts always start again.
  static int generation = 0;
  nlohmann::json script = {{"generation", ++generation}, {"routes", routes}};
  WriteFile(dir_ / "script.json.tmp", script.dump());
  std::filesystem::rename(dir_ / "script.json.tmp", dir_ / "script.json");
}

std::vector<RecordedRequest> CoordinatorDouble::Requests() const {
  std::vector<RecordedRequest> out;
  std::ifstream in(dir_ / "requests.jsonl");
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;  // a line still being written
    RecordedRequest r;
    r.method = j.value("method", "");
    r.path = j.value("path", "");
    r.query = j.value("query", "");
    r.body = j.value("body", "");
    for (const auto& h : j["headers"]) r.headers.emplace_back(h[0], h[1]);
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<RecordedRequest> CoordinatorDouble::Requests(const std::string& method,
                                                         const std::string& path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : Requests())
    if (r.method == method && r.path == path) out.push_back(std::move(r));
  return out;
}

bool CoordinatorDouble::WaitForRequests(const std::string& method, const std::string& path,
                                        size_t count, std::chrono::milliseconds limit) const {
  return WaitFor([&] { return Requests(method, path).size() >= count; }, limit);
}

}  // namespace tavelo::testing
