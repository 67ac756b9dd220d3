/*
 * The result is never empty: a value made only of blanks counts as unset, so the next source is
 * tried.
 */
#include "access/mesh_interface.h"

#include "base/text.h"

namespace tavelo::access {

std::string defaultMeshInterface(const core::Config& cfg, const base::Environment& env) {
  const std::string from_env = env.Get("TAVELO_AGENT_INTERFACE");
  if (auto name = base::TrimSpace(from_env); !name.empty()) return std::string(name);
  if (auto name = base::TrimSpace(cfg.TunName); !name.empty()) return std::string(name);
  return "tavelo0";
}

}  // namespace tavelo::access
