#include "access/mesh_dns_view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavelo::access {
namespace {

using ::testing::ElementsAre;

class FixedHosts : public dnsForwarderSource {
 public:
  explicit FixedHosts(std::vector<std::string> hosts) : hosts_(std::move(hosts)) {}
  std::vector<std::string> dnsForwarderTargetHosts() const override { return hosts_; }

 private:
  std::vector<std::string> hosts_;
};

// Empty until the mesh DNS publishes; a later publication (a restarted DNS task) replaces
// the earlier one.
TEST(MeshDNSViewTest, ReadsThePublishedSource) {
  meshDNSView view;
  EXPECT_TRUE(view.forwarderHosts().empty());
  view.publish(std::make_shared<FixedHosts>(std::vector<std::string>{"192.0.2.53"}));
  EXPECT_THAT(view.forwarderHosts(), ElementsAre("192.0.2.53"));
  view.publish(std::make_shared<FixedHosts>(std::vector<std::string>{"2001:db8::53", "a.lan"}));
  EXPECT_THAT(view.forwarderHosts(), ElementsAre("2001:db8::53", "a.lan"));
  view.publish(nullptr);
  EXPECT_TRUE(view.forwarderHosts().empty());
}

}  // namespace
}  // namespace tavelo::access
