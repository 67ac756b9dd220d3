#include "ssh/remote_ssh_heartbeat.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "ssh/ssh_keygen.h"
#include "testutil/log_capture.h"
#include "testutil/testutil.h"

namespace tavelo::ssh {
namespace {

TEST(RemoteSSHHeartbeat, ReplySectionCapabilitiesAndRotationReachTheirOwners) {
  testing::TempDir dir;
  testing::LogCapture log;
  std::string key(
      base::TrimSpace(testing::ReadFile(testing::MakeKey(dir.path(), "ca").string() + ".pub")));
  core::Config cfg;
  cfg.RemoteSSHEnabled = true;
  cfg.RemoteSSHAllowedUsers = {"*"};
  auto rt = remoteSSHRuntime::newRemoteSSHRuntime(cfg, &log, {.pin_path = dir / "pin"});
  ASSERT_TRUE(rt);
  SSHCAPin pin(dir / "pin", &log);
  remoteSSHHeartbeat section(rt.get(), pin, "https://coord.invalid");

  section.ApplyRemoteSSH(control::RemoteSSHAgentConfig{.enabled = true, .authorized_keys = {key}});
  core::AgentCapabilities caps;
  caps.runtime_mode = "host";
  rt->AugmentCapabilities(caps);
  EXPECT_TRUE(caps.supports_remote_ssh);
  EXPECT_EQ(caps.remote_ssh_port, remoteSSHDefaultPort);
  EXPECT_EQ(caps.remote_ssh_gateway_key_fingerprints.size(), 1u);
  EXPECT_EQ(caps.runtime_mode, "host") << "only the SSH fields are the runtime's";

  // The capability report gets the runtime's six fields as they are.
  core::AgentCapabilities report;
  section.AugmentCapabilities(report);
  EXPECT_TRUE(report.supports_remote_ssh);
  EXPECT_FALSE(report.remote_ssh_enabled);  // not started
  EXPECT_EQ(report.remote_ssh_port, remoteSSHDefaultPort);
  EXPECT_EQ(report.remote_ssh_host_key, caps.remote_ssh_host_key);
  EXPECT_EQ(report.remote_ssh_gateway_key_fingerprints, caps.remote_ssh_gateway_key_fingerprints);
  EXPECT_EQ(report.remote_ssh_gateway_key_updated_at, caps.remote_ssh_gateway_key_updated_at);
  EXPECT_NE(report.remote_ssh_gateway_key_updated_at, base::ZeroTime);

  // A node without the server skips its steps but still rotates the pin.
  remoteSSHHeartbeat serverless(nullptr, pin, "https://coord.invalid");
  serverless.ApplyRemoteSSH(control::RemoteSSHAgentConfig{.enabled = true});
  core::AgentCapabilities untouched;
  serverless.AugmentCapabilities(untouched);
  EXPECT_FALSE(untouched.supports_remote_ssh);
  EXPECT_EQ(untouched.remote_ssh_port, 0);

  EXPECT_TRUE(serverless.RotateSSHCA(key, 6));
  EXPECT_FALSE(section.RotateSSHCA(key, 6));
  EXPECT_EQ(readSSHCARotationID(dir / "pin"), 6);
  EXPECT_FALSE(remoteSSHHeartbeat(rt.get(), pin, "http://coord.invalid").RotateSSHCA(key, 9));
  EXPECT_EQ(readSSHCARotationID(dir / "pin"), 6);
}

}  // namespace
}  // namespace tavelo::ssh
