// tavelo-agent: the agent process; src/agent/agent.h lists its start-up steps.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "metrics/host_readings.h"

namespace {

// After the end-of-run clean-ups the tasks get this long to end on the stop (a host program
// one of them runs gets its grace and is killed within it); the exit waits no longer for one
// that is still blocked.
constexpr auto kTaskEndBound = std::chrono::seconds(3);

}  // namespace

int main(int argc, char** argv) {
  tavelo::metrics::LimitHeapArenas();
  // TLS libraries write session secrets to this file when it is named; never let them.
  ::unsetenv("SSLKEYLOGFILE");
  auto agent =
      std::make_unique<tavelo::agent::Agent>(std::vector<std::string>(argv + 1, argv + argc));
  const int status = agent->Run();
  std::promise<void> gone;
  std::thread teardown([&] {
    agent.reset();
    gone.set_value();
  });
  if (gone.get_future().wait_for(kTaskEndBound) == std::future_status::timeout) {
    std::fflush(nullptr);
    std::_Exit(status);
  }
  teardown.join();
  return status;
}
