#include "access/mesh_interface.h"

#include <gtest/gtest.h>

namespace tavelo::access {
namespace {

TEST(DefaultMeshInterface, EnvironmentThenTunNameThenDefault) {
  struct Case {
    const char* env;
    const char* tun;
    const char* want;
  } cases[] = {
      {" mesh7 ", "tavelo1", "mesh7"},  // the installer's pin wins, trimmed
      {"", " tavelo1\t", "tavelo1"},    // else the TUN name, trimmed
      {"  ", "tavelo1", "tavelo1"},     // a blank pin counts as none
      {"", "   ", "tavelo0"},           // nothing set
      {"", "", "tavelo0"},
  };
  for (const auto& c : cases) {
    core::Config cfg;
    cfg.TunName = c.tun;
    base::Environment env;
    if (*c.env) env = base::Environment{{"TAVELO_AGENT_INTERFACE", c.env}};
    EXPECT_EQ(defaultMeshInterface(cfg, env), c.want) << "env=" << c.env << " tun=" << c.tun;
  }
}

}  // namespace
}  // namespace tavelo::access
