/*
 * Checks the table that maps hashed service ids to TCP targets. Coordinator resources enter
 * through Update, which replaces the earlier list, derives a target for each resource and sorts it
 * to the bridge or to the list of published services. Services registered by the agent itself go
 * in through SetStaticService and take precedence over a resource with the same id. Both calls
 * return whether anything changed.
 */
#include "dataplane/bridge/service_bridge.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace tavelo::dataplane {
namespace {

using control::IngressResource;

// The list is set even when it is empty, so Reply({}) says "no services" rather than leaving the
// field out.
control::IngressConfigResponse Reply(std::vector<IngressResource> services) {
  control::IngressConfigResponse r;
  r.services = std::move(services);
  return r;
}

TEST(ServiceBridgeTest, HashIsTheTrimmedIdsDigestPrefix) {
  // SHA-256("tavelo.remote-ssh:n1"), first 16 bytes.
  EXPECT_EQ(bridgeHashForID("  tavelo.remote-ssh:n1\n"), bridgeHashForID("tavelo.remote-ssh:n1"));
  // The 32 hex digits are the first 16 of the 32 bytes in the SHA-256 digest of "abc". Peers
  // compute the same value on their side, so changing the length or the trimming would break
  // lookups between them.
  EXPECT_EQ(base::HexEncode(bridgeHashForID("abc")), "ba7816bf8f01cfea414140de5dae2223");
}

TEST(ServiceBridgeTest, ResourcesBecomeBridgeTargetsOrPublishedServices) {
  struct Case {
    std::string name;
    IngressResource r;
    std::optional<std::string> target;                  // ingressResourceTarget
    std::vector<std::string> resolves;                  // ids that reach it through the bridge
    std::optional<access::publishedService> published;  // without UpdatedAt
  };
  const std::vector<Case> cases = {
      {"public host, two ids",
       {.id = " res-1 ",
        .bridge_service_id = "br-1",
        .public_host = "a.example",
        .target_ip = "10.0.0.5",
        .target_port = 80},
       "10.0.0.5:80",
       {"br-1", "res-1"},
       std::nullopt},
      {"no public host: published, not bridged",
       {.id = "res-2", .name = " Web ", .public_host = " ", .target_port = 8080},
       "127.0.0.1:8080",
       {},
       access::publishedService{
           .ID = "res-2", .Name = "Web", .ListenPort = 8080, .Target = "127.0.0.1:8080"}},
      {"IPv6 target",
       {.id = "res-3", .public_host = "b.example", .target_ip = "2001:db8::7", .target_port = 443},
       "[2001:db8::7]:443",
       {"res-3"},
       std::nullopt},
      {"local forward wins, even beside a bad port; not published",
       {.id = "res-4", .target_port = 70000, .local_forward = " localhost:9000 "},
       "localhost:9000",
       {},
       std::nullopt},
      {"udp is not published",
       {.id = "res-5", .target_port = 5353, .protocol = "UDP"},
       "127.0.0.1:5353",
       {},
       std::nullopt},
      {"type stands in for a blank protocol",
       {.id = "res-6", .target_port = 8443, .type = " HTTPS "},
       "127.0.0.1:8443",
       {},
       access::publishedService{
           .ID = "res-6", .Protocol = "https", .ListenPort = 8443, .Target = "127.0.0.1:8443"}},
      {"no port, no forward: nothing",
       {.id = "res-7", .public_host = "c.example"},
       std::nullopt,
       {},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ingressResourceTarget(c.r), c.target);
    serviceBridge b;
    b.Update(Reply({c.r}));
    for (const auto& id : c.resolves) EXPECT_EQ(b.Resolve(bridgeHashForID(id)), c.target) << id;
    // With no id expected to resolve, the resource's own id is tried to prove that it stayed out
    // of the bridge.
    if (c.resolves.empty()) EXPECT_FALSE(b.Resolve(bridgeHashForID(c.r.id)));
    auto pub = b.PublishedServices();
    if (c.published) {
      ASSERT_EQ(pub.size(), 1u);
      auto want = *c.published;
      // The update time is passed through unchanged, so it is copied from the input instead of
      // being repeated in the table.
      want.UpdatedAt = c.r.updated_at;
      EXPECT_EQ(pub[0], want);
    } else {
      EXPECT_TRUE(pub.empty());
    }
  }
}

TEST(ServiceBridgeTest, UpdateReportsChangesOnly) {
  serviceBridge b;
  // Given as "b" before "a", so that the sorted result differs from the input order.
  auto reply = Reply({{.id = "b", .target_port = 81}, {.id = "a", .target_port = 80}});
  EXPECT_TRUE(b.Update(reply));
  EXPECT_FALSE(b.Update(reply)) << "the same reply twice";
  auto pub = b.PublishedServices();
  ASSERT_EQ(pub.size(), 2u);
  EXPECT_EQ(pub[0].ID, "a") << "sorted by ID";
  // Nothing but the timestamp differs from the last reply, and that alone has to be reported as a
  // change.
  reply.services->at(0).updated_at = std::chrono::system_clock::now();
  EXPECT_TRUE(b.Update(reply)) << "the update time counts";
  EXPECT_TRUE(b.Update(Reply({})));
  EXPECT_TRUE(b.PublishedServices().empty());
}

TEST(ServiceBridgeTest, StaticServicesWinAndRegisterOnce) {
  serviceBridge b;
  // False covers two situations: a blank id or target is refused, and a registration equal to the
  // present one changes nothing. The padded repeat below is equal after trimming, while the new
  // port replaces the old target and returns true.
  EXPECT_FALSE(b.SetStaticService(" ", "127.0.0.1:22022"));
  EXPECT_FALSE(b.SetStaticService("svc", ""));
  EXPECT_TRUE(b.SetStaticService("svc", "127.0.0.1:22022"));
  EXPECT_FALSE(b.SetStaticService(" svc ", "127.0.0.1:22022 "));
  EXPECT_TRUE(b.SetStaticService("svc", "127.0.0.1:22023"));
  b.Update(Reply({{.id = "svc", .public_host = "x.example", .target_port = 80}}));
  EXPECT_EQ(b.Resolve(bridgeHashForID("svc")), "127.0.0.1:22023");
  EXPECT_FALSE(b.Resolve(bridgeHashForID("other")));
}

}  // namespace
}  // namespace tavelo::dataplane
