// tavelo-agent: the agent process; src/agent/agent.h lists its start-up steps.
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "metrics/host_readings.h"

int main(int argc, char** argv) {
  tavelo::metrics::LimitHeapArenas();
  // TLS libraries write session secrets to this file when it is named; never let them.
  ::unsetenv("SSLKEYLOGFILE");
  tavelo::agent::Agent agent(std::vector<std::string>(argv + 1, argv + argc));
  return agent.Run();
}
