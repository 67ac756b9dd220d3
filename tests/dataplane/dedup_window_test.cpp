/*
 * Checks that the duplicate window forgets its oldest fingerprint first, and that datagram
 * fingerprints match known FNV-1a values.
 */
#include "dataplane/dedup_window.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavelo::dataplane {
namespace {

TEST(DedupWindowTest, RemembersTheLast64DistinctFingerprints) {
  dedupWindow w;
  // Seen stores what it has not seen, so with 64 slots the 65th value overwrites 1.
  for (uint64_t fp = 1; fp <= 65; ++fp) ASSERT_FALSE(w.Seen(fp));
  EXPECT_TRUE(w.Seen(2));
  EXPECT_TRUE(w.Seen(65));
  EXPECT_FALSE(w.Seen(1)) << "evicted; stored again in the slot of the 2nd";
  EXPECT_FALSE(w.Seen(2)) << "the 2nd was overwritten";
  EXPECT_TRUE(w.Seen(1));
}

TEST(DedupWindowTest, Fingerprint) {
  // Empty input gives 0, not the FNV offset basis.
  EXPECT_EQ(datagramFingerprint({}), 0u);
  std::vector<uint8_t> a = {'a'};
  EXPECT_EQ(datagramFingerprint(a), 0xaf63dc4c8601ec8cull);  // FNV-1a 64 of "a"
  std::vector<uint8_t> foobar = {'f', 'o', 'o', 'b', 'a', 'r'};
  EXPECT_EQ(datagramFingerprint(foobar), 0x85944171f73967e8ull);
}

}  // namespace
}  // namespace tavelo::dataplane
