#include "ssh/remote_ssh_heartbeat.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "ssh/ssh_keygen.h"
#include "testutil/log_capture.h"
#include "testutil/testutil.h"

namespace tavelo::ssh {
namespace {

TEST(HeartbeatHooks, ReplySectionAndRotationReachTheirOwners) {
  testing::TempDir dir;
  testing::LogCapture log;
  std::string key(
      base::TrimSpace(testing::ReadFile(testing::MakeKey(dir.path(), "ca").string() + ".pub")));
  core::Config cfg;
  cfg.RemoteSSHEnabled = true;
  cfg.RemoteSSHAllowedUsers = {"*"};
  auto rt = remoteSSHRuntime::newRemoteSSHRuntime(cfg, &log, {.pin_path = dir / "pin"});
  ASSERT_TRUE(rt);

  control::HeartbeatResponse reply;
  reply.remote_ssh = control::RemoteSSHAgentConfig{.enabled = true, .authorized_keys = {key}};
  applyRemoteSSHConfig(rt.get(), reply);
  core::AgentCapabilities caps;
  caps.runtime_mode = "host";
  rt->AugmentCapabilities(caps);
  EXPECT_TRUE(caps.supports_remote_ssh);
  EXPECT_EQ(caps.remote_ssh_port, remoteSSHDefaultPort);
  EXPECT_EQ(caps.remote_ssh_gateway_key_fingerprints.size(), 1u);
  EXPECT_EQ(caps.runtime_mode, "host") << "only the SSH fields are the runtime's";
  applyRemoteSSHConfig(nullptr, reply);  // a node without the server skips the step

  SSHCAPin pin(dir / "pin", &log);
  auto rotate = sshcaRotationCallback(pin, "https://coord.invalid");
  EXPECT_TRUE(rotate(key, 6));
  EXPECT_FALSE(rotate(key, 6));
  EXPECT_EQ(readSSHCARotationID(dir / "pin"), 6);
  EXPECT_FALSE(sshcaRotationCallback(pin, "http://coord.invalid")(key, 9));
  EXPECT_EQ(readSSHCARotationID(dir / "pin"), 6);
}

}  // namespace
}  // namespace tavelo::ssh
