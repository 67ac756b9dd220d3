/*
 * Checks how a version.json body, together with the URL it was fetched from, becomes an install
 * target, and which inputs are refused. The table test sends each row through TargetFromManifest,
 * where an empty want_url means no target may come back. The next test calls the URL and file name
 * helpers directly, with inputs the table does not reach. The last one ties kDebArch to the
 * processor macros of the build.
 */
#include "update/repo_manifest.h"

#include <gtest/gtest.h>

namespace tavelo::update {
namespace {

// 64 hex characters, the length of a SHA-256 digest. The 63- and 65-digit rows derive from it by
// dropping or adding one character.
const std::string kDigest(64, 'a');
const std::string kManifestURL = "https://repo.test/mesh/version.json";

// Both arguments are pasted in unescaped, so linux_blob must be a complete JSON object and version
// must not contain quotes.
std::string Manifest(const std::string& linux_blob, const std::string& version = "1.2.3") {
  return "{\"version\":\"" + version + "\",\"linux\":" + linux_blob + "}";
}

TEST(RepoManifestTest, TargetFromManifest) {
  struct Case {
    std::string name;
    std::string body;
    std::string manifest_url;
    std::string want_url;  // "" : refused
  } cases[] = {
      {"relative url",
       Manifest("{\"url\":\"pool/tavelo-agent_1.2.3_armhf.deb\",\"sha256\":\"" + kDigest + "\"}"),
       kManifestURL, "https://repo.test/mesh/pool/tavelo-agent_1.2.3_armhf.deb"},
      {"leading slashes dropped",
       Manifest("{\"url\":\"//pool/a_armhf.deb\",\"sha256\":\"" + kDigest + "\"}"), kManifestURL,
       "https://repo.test/mesh/pool/a_armhf.deb"},
      {"absolute_url wins",
       Manifest("{\"url\":\"pool/x.deb\",\"absolute_url\":\"https://cdn.test/"
                "y_armhf.deb\",\"sha256\":\"" +
                kDigest + "\"}"),
       kManifestURL, "https://cdn.test/y_armhf.deb"},
      {"keys without regard to case",
       "{\"VERSION\":\"1.2.3\",\"Linux\":{\"URL\":\"https://cdn.test/a.deb\",\"SHA256\":\"" +
           kDigest + "\"}}",
       kManifestURL, "https://cdn.test/a.deb"},
      {"upper-case digest",
       Manifest("{\"url\":\"a.deb\",\"sha256\":\"" + std::string(64, 'F') + "\"}"), kManifestURL,
       "https://repo.test/mesh/a.deb"},
      {"no url", Manifest("{\"sha256\":\"" + kDigest + "\"}"), kManifestURL, ""},
      {"no linux", "{\"version\":\"1.2.3\"}", kManifestURL, ""},
      {"empty version", Manifest("{\"url\":\"a.deb\",\"sha256\":\"" + kDigest + "\"}", ""),
       kManifestURL, ""},
      {"63 digits", Manifest("{\"url\":\"a.deb\",\"sha256\":\"" + kDigest.substr(1) + "\"}"),
       kManifestURL, ""},
      {"65 digits", Manifest("{\"url\":\"a.deb\",\"sha256\":\"" + kDigest + "a\"}"), kManifestURL,
       ""},
      {"not hex", Manifest("{\"url\":\"a.deb\",\"sha256\":\"" + std::string(64, 'g') + "\"}"),
       kManifestURL, ""},
      {"plain http package",
       Manifest("{\"url\":\"http://cdn.test/a.deb\",\"sha256\":\"" + kDigest + "\"}"), kManifestURL,
       ""},
      {"plain http manifest", Manifest("{\"url\":\"a.deb\",\"sha256\":\"" + kDigest + "\"}"),
       "http://repo.test/mesh/version.json", ""},
      {"wrong type", "{\"version\":1}", kManifestURL, ""},
      {"not json", "<html>", kManifestURL, ""},
      {"too large",
       Manifest("{\"url\":\"a.deb\",\"sha256\":\"" + kDigest + "\",\"x\":\"" +
                std::string(kManifestMaxBytes, 'x') + "\"}"),
       kManifestURL, ""},
  };
  // In the "too large" row the filler alone is kMaximum-sized: it is kManifestMaxBytes long, so
  // the body exceeds the limit whatever that constant is set to.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = TargetFromManifest(c.body, c.manifest_url);
    // Refused rows stop here, because t holds no value to dereference below.
    if (c.want_url.empty()) {
      EXPECT_FALSE(t);
      continue;
    }
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->URL, c.want_url);
    EXPECT_EQ(t->Version, "1.2.3");
  }
}

TEST(RepoManifestTest, AbsoluteURLWithoutFolder) {
  RepoBinaryBlob b;
  b.url = "a.deb";
  // Without a slash in the manifest URL the folder part is empty, so the result is just "/" and
  // the file name.
  EXPECT_EQ(absoluteURL(b, "version.json"), "/a.deb");
  b.url = "";
  EXPECT_EQ(absoluteURL(b, kManifestURL), "");
  // The base is joined with "/" untrimmed, so a base that already ends in a slash gives two.
  EXPECT_EQ(repoVersionJSONURL("https://r.test/mesh/"), "https://r.test/mesh//version.json");
  EXPECT_EQ(PackageFileName("1.2.3"), "tavelo-agent_1.2.3_" + std::string(kDebArch) + ".deb");
}

// The packages installed are the build's own architecture, as Debian names it.
TEST(RepoManifestTest, DebArchIsTheBuildsArchitecture) {
#if defined(__x86_64__)
  EXPECT_EQ(kDebArch, "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(kDebArch, "arm64");
#elif defined(__arm__) && defined(__ARM_PCS_VFP)
  EXPECT_EQ(kDebArch, "armhf");
#else
  ADD_FAILURE() << "no Debian architecture known for this processor";
#endif
}

}  // namespace
}  // namespace tavelo::update
