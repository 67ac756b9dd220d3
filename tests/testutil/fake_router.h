// A host router for tests: records what it is told, answers with scripted results and
// reports the status the test sets; every call takes its lock, as a real router's does.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "control/host_router.h"

namespace tavelo::testing {

class FakeRouter : public control::Router {
 public:
  struct Applied {
    bool is_exit_node = false;
    bool masquerade = false;
    std::string gateway;
    std::vector<std::string> exclude;
  };

  explicit FakeRouter(control::RouterStatus s = {}) : status(std::move(s)) {}

  Result<void> ApplyConfig(std::stop_token, bool is_exit_node, bool masquerade,
                           const std::string& gateway,
                           const std::vector<std::string>& exclude) override {
    std::lock_guard lock(mu_);
    applied.push_back({is_exit_node, masquerade, gateway, exclude});
    return apply_result;
  }
  // Refuses the first `lan_route_failures` hand-overs; `on_lan_routes` runs at each.
  Result<void> ApplyLANRoutes(std::stop_token,
                              const std::vector<control::LANRoute>& routes) override {
    std::lock_guard lock(mu_);
    lan_route_calls.push_back(routes);
    if (on_lan_routes) on_lan_routes();
    if (lan_route_failures > 0) {
      --lan_route_failures;
      return fail("ip route replace: exit status 2");
    }
    return {};
  }
  Result<void> ApplyRouterLANExit(
      std::stop_token, const std::optional<control::RouterLANExitAgentConfig>& c) override {
    std::lock_guard lock(mu_);
    lan_exit.push_back(c);
    return lan_exit_result;
  }
  Result<void> Close() override { return {}; }
  void SetCommandRunner(std::shared_ptr<base::CommandRunner>) override {}
  control::RouterStatus Status() const override {
    ++reads;
    std::lock_guard lock(mu_);
    return status;
  }

  // For tests that read while another thread calls the router.
  std::vector<std::vector<control::LANRoute>> LANRouteCalls() const {
    std::lock_guard lock(mu_);
    return lan_route_calls;
  }

  // Scripted by the test before the router is in use.
  control::RouterStatus status;
  Result<void> apply_result;
  Result<void> lan_exit_result;
  int lan_route_failures = 0;
  std::function<void()> on_lan_routes;
  // What it was told, in order.
  std::vector<Applied> applied;
  std::vector<std::vector<control::LANRoute>> lan_route_calls;
  std::vector<std::optional<control::RouterLANExitAgentConfig>> lan_exit;
  mutable std::atomic<int> reads{0};

 private:
  mutable std::mutex mu_;
};

}  // namespace tavelo::testing
