// Test fixture around tests/support/relay_double (built beside the e2e tests), the stand-in
// relay: starts it (in a network namespace when asked) with a certificate the test's mesh CA
// signed, reads back its event lines, sends it control commands, and stops it when the
// fixture goes away.
//
//   RelayDouble relay({.ca = mesh_ca, .cert = relay_cert, .netns = ns, .listen = "10.0.0.3:4500"});
//   ... agents with --relays=relay.address() ...
//   ASSERT_TRUE(relay.WaitForEvent("identified", 2));
//   relay.Redirect("node-a", "10.0.0.4:4500");
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testutil/test_pki.h"
#include "testutil/testutil.h"

namespace tavelo::testing {

class RelayDouble {
 public:
  struct Options {
    CertFiles ca;       // the mesh CA: agents' certificates must chain to it
    CertFiles cert;     // the relay's own leaf (its common name is the relay id)
    std::string netns;  // empty: the test's own namespace
    std::string listen = "127.0.0.1:0";
  };
  explicit RelayDouble(Options options);
  ~RelayDouble();
  RelayDouble(const RelayDouble&) = delete;
  RelayDouble& operator=(const RelayDouble&) = delete;

  // The bound "host:port".
  const std::string& address() const { return address_; }
  // Every event line so far, in order.
  std::vector<nlohmann::json> Events() const;
  std::vector<nlohmann::json> Events(const std::string& event) const;
  bool WaitForEvent(const std::string& event, size_t count = 1,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // A REDIRECT with `target` to the identified agent (empty target: a drain).
  void Redirect(const std::string& agent_id, const std::string& target);
  std::string Output() const { return process_->Output(); }

 private:
  void Command(const std::string& line);

  TempDir tmp_;
  std::filesystem::path control_;
  std::unique_ptr<BackgroundProcess> process_;
  std::string address_;
};

}  // namespace tavelo::testing
