#include "access/mesh_interface.h"

#include "core/text.h"

namespace tavelo::access {

std::string defaultMeshInterface(const core::Config& cfg, const core::Environment& env) {
  const std::string from_env = env.Get("TAVELO_AGENT_INTERFACE");
  if (auto name = core::TrimSpace(from_env); !name.empty()) return std::string(name);
  if (auto name = core::TrimSpace(cfg.TunName); !name.empty()) return std::string(name);
  return "tavelo0";
}

}  // namespace tavelo::access
