// The name of the mesh network interface, as the exposure modes and the agent's identity
// gauges see it: an installer may pin it in the environment, else the TUN setting names it.
#pragma once

#include <string>

#include "base/environment.h"
#include "core/config/config.h"

namespace tavelo::access {

// TAVELO_AGENT_INTERFACE trimmed when not empty, else the trimmed TUN name when not empty,
// else "tavelo0".
std::string defaultMeshInterface(const core::Config& cfg, const base::Environment& env);

}  // namespace tavelo::access
