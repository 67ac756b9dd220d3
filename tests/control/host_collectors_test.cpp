// The host's heartbeat sections: the advertised endpoints carry the public address of the
// source they were given, and only then.
#include "control/host_collectors.h"

#include <gtest/gtest.h>

namespace tavelo::control {
namespace {

struct FixedPublicIP : PublicIPSource {
  std::string ip;
  std::string PublicIP() const override { return ip; }
};

TEST(HostCollectors, EndpointsAdvertiseThePublicAddressOfTheSource) {
  core::Config cfg;
  cfg.QUICListenAddr = "127.0.0.1:4242";  // loopback: only the public address is advertised
  FixedPublicIP stun;
  hostCollectors without(cfg, nullptr);
  hostCollectors with(cfg, &stun);
  EXPECT_EQ(without.Endpoints(), std::nullopt);
  EXPECT_EQ(with.Endpoints(), std::nullopt);  // nothing learned yet
  stun.ip = "203.0.113.9";
  EXPECT_EQ(with.Endpoints(), std::vector<std::string>{"203.0.113.9:4242"});

  cfg.QUICPublicAddr = "198.51.100.4:4242";  // the setting alone, whatever the source says
  EXPECT_EQ(hostCollectors(cfg, &stun).Endpoints(), std::vector<std::string>{"198.51.100.4:4242"});
}

}  // namespace
}  // namespace tavelo::control
