/*
 * Checks how files are replaced as a whole and how the node's CA, certificate and key are put
 * beside its identity file. The first tests write through the atomic writer and look at the
 * content, the mode and what else is left in the folder, including on a full file system. The
 * later ones generate real certificates, hand their text to EnsureMeshCertFiles and judge the
 * result by the files, the returned paths and the events logged. They need the openssl program,
 * and the full file system case needs permission to mount.
 */
#include "core/mesh_cert_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "core/pem_bundle.h"
#include "testutil/log_capture.h"
#include "testutil/test_pki.h"
#include "testutil/testutil.h"

namespace tavelo::core {
namespace {

using testing::LogCapture;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Uses lstat so that a symbolic link reports its own mode and not its target's. The mask keeps the
// set-id and sticky bits, so an unexpected one of those would fail a comparison with 0600.
int Mode(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

void RunOk(const std::vector<std::string>& argv) {
  auto r = testing::Run(argv);
  // A fatal assertion in a helper leaves only the helper. The calling test is marked as failed but
  // carries on.
  ASSERT_EQ(r.exit_code, 0) << argv[0] << ": " << r.err;
}

// A CA and a leaf with its key.
struct Pki {
  // Two of these can share a folder as long as their names differ, since the name is part of what
  // the CA and the leaf are called.
  explicit Pki(const std::filesystem::path& dir, const std::string& name) {
    testing::TestPki pki(dir);
    auto ca_files = pki.MakeCA(name + "-ca");
    auto leaf_files = pki.MakeLeaf(name + "-leaf", ca_files, {.subject = "/CN=" + name});
    ca = ca_files.cert;
    leaf = leaf_files.cert;
    key = leaf_files.key;
  }
  std::filesystem::path ca, leaf, key;
};

TEST(AtomicFile, ReplacesContentPrivatelyAndLeavesNoTemporaryFile) {
  TempDir tmp;
  auto target = tmp / "secret";
  ASSERT_TRUE(base::WriteFileAtomic(target, "one"));
  ASSERT_TRUE(base::WriteFileAtomic(target, "two"));
  EXPECT_EQ(ReadFile(target), "two");
  EXPECT_EQ(Mode(target), 0600);
  // Counts the entries of the folder: the target alone means that the staging file of neither
  // write was left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), {}), 1);
}

TEST(AtomicFile, SymlinkAtTargetIsReplacedNotFollowed) {
  TempDir tmp;
  WriteFile(tmp / "elsewhere", "keep");
  std::filesystem::create_symlink(tmp / "elsewhere", tmp / "link");
  // Renaming over a link replaces the link itself, so the file it pointed to must keep its
  // content.
  ASSERT_TRUE(base::WriteFileAtomic(tmp / "link", "new"));
  EXPECT_EQ(ReadFile(tmp / "elsewhere"), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(tmp / "link"));
  EXPECT_EQ(ReadFile(tmp / "link"), "new");
}

TEST(AtomicFile, FailuresNameTheFileAndKeepOldContent) {
  TempDir tmp;
  WriteFile(tmp / "plain", "x");
  // Starts at a value that is no index of the two files, so the check for 1 shows that the writer
  // really set it.
  std::size_t failed = 99;
  // A folder that is a file: even root cannot create anything under it.
  const std::array<base::FileContent, 2> files{base::FileContent{tmp / "a", "A"},
                                               base::FileContent{tmp / "plain" / "b", "B"}};
  auto r = base::WriteFilesAtomic(files, &failed);
  ASSERT_FALSE(r);
  EXPECT_EQ(failed, 1u);
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr("Not a directory"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "a")) << "nothing is renamed before all are staged";

  // A full file system: staging fails, the old content stays.
  std::filesystem::create_directories(tmp / "full");
  // The file system holds 16 KiB and the new content is 64 KiB, so the write runs out of space
  // partway through staging.
  RunOk({"mount", "-t", "tmpfs", "-o", "size=16k", "tmpfs", (tmp / "full").string()});
  // Declared after the temporary folder and so destroyed before it: the file system is unmounted
  // first, and also when an assertion ends the test early.
  struct Unmount {
    std::filesystem::path p;
    ~Unmount() { testing::Run({"umount", p.string()}); }
  } unmount{tmp / "full"};
  WriteFile(tmp / "full" / "key", "old key");
  r = base::WriteFileAtomic(tmp / "full" / "key", std::string(64 * 1024, 'k'));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr("No space left"));
  EXPECT_EQ(ReadFile(tmp / "full" / "key"), "old key");
  // Only the old key may remain; a half-written staging file would also keep the scarce space
  // occupied.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp / "full"), {}), 1);
}

// A bare file name, an empty path and a path in the current folder all fall back to /etc/tavelo.
// Other paths are normalized first, so "a/../b/id.json" gives the relative folder "b".
TEST(MeshCertPaths, FolderOfTheIdentityFileElseEtcTavelo) {
  struct Case {
    const char* identity;
    const char* dir;
  } cases[] = {{"/var/lib/tavelo/id.json", "/var/lib/tavelo"},
               {"id.json", "/etc/tavelo"},
               {"", "/etc/tavelo"},
               {"./id.json", "/etc/tavelo"},
               {"a/../b/id.json", "b"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identity);
    auto p = MeshCertPathsFor(c.identity);
    EXPECT_EQ(p.ca, std::filesystem::path(c.dir) / "mesh_ca.pem");
    EXPECT_EQ(p.cert, std::filesystem::path(c.dir) / "mesh_cert.pem");
    EXPECT_EQ(p.key, std::filesystem::path(c.dir) / "mesh_key.pem");
  }
}

TEST(MeshCertFiles, WrittenBesideTheIdentityVerifiableAndPrivate) {
  TempDir tmp;
  Pki pki(tmp.path(), "node");
  auto dir = tmp / "state";
  std::filesystem::create_directories(dir);
  Pki other(tmp.path(), "other");
  // The folder already trusts another CA. The new one must be added to that bundle, not put in its
  // place, or peers certified by the older CA would stop verifying.
  WriteFile(dir / "mesh_ca.pem", ReadFile(other.ca));  // an older CA already trusted
  LogCapture ev;
  std::string ca = ReadFile(pki.ca), cert = ReadFile(pki.leaf), key = ReadFile(pki.key);
  auto paths = EnsureMeshCertFiles({ca, cert, key}, (dir / "id.json").string(), ev);
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->cert, dir / "mesh_cert.pem");
  for (const auto& p : {paths->ca, paths->cert, paths->key}) EXPECT_EQ(Mode(p), 0600) << p;
  // An independent program checks the chain from the files as written, so damage to the text or a
  // mismatched pair of CA and certificate would show.
  auto verify =
      testing::Run({"openssl", "verify", "-CAfile", paths->ca.string(), paths->cert.string()});
  EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
  auto bundle = ParsePEMCertificates(ReadFile(paths->ca));
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->size(), 2u) << "the older CA stays";
  // The public key in the certificate must equal the one derived from the private key, which
  // proves that the two files belong together.
  auto pub1 = testing::Run({"openssl", "x509", "-in", paths->cert.string(), "-noout", "-pubkey"});
  auto pub2 = testing::Run({"openssl", "pkey", "-in", paths->key.string(), "-pubout"});
  EXPECT_EQ(pub1.out, pub2.out);
  auto events = ev.Lines();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["msg"], "mesh_certs_written");
  EXPECT_EQ(events[1]["msg"], "mesh_certs_ready");
  EXPECT_EQ(events[1]["key"], (dir / "mesh_key.pem").string());
}

TEST(MeshCertFiles, PresentCertificateOrIncompleteMaterialWritesNothing) {
  TempDir tmp;
  Pki pki(tmp.path(), "node");
  std::string ca = ReadFile(pki.ca), cert = ReadFile(pki.leaf), key = ReadFile(pki.key);
  {
    LogCapture ev;
    // Without a key there is no complete set, so there are no paths, no events and no files.
    EXPECT_FALSE(EnsureMeshCertFiles({ca, cert, ""}, (tmp / "id.json").string(), ev));
    EXPECT_TRUE(ev.Lines().empty());
    EXPECT_FALSE(std::filesystem::exists(tmp / "mesh_cert.pem"));
  }
  // The content is not even a certificate: the file's presence alone is enough to stop the
  // writing, and the paths are still returned. The key is not added either, as it might not match
  // the certificate already there.
  WriteFile(tmp / "mesh_cert.pem", "existing");
  LogCapture ev;
  auto paths = EnsureMeshCertFiles({ca, cert, key}, (tmp / "id.json").string(), ev);
  ASSERT_TRUE(paths);
  EXPECT_EQ(ReadFile(tmp / "mesh_cert.pem"), "existing");
  EXPECT_FALSE(std::filesystem::exists(tmp / "mesh_key.pem"));
  auto events = ev.Lines();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["msg"], "mesh_certs_ready");
}

TEST(MeshCertFiles, MissingFolderLogsEachFailureAndStillSetsPaths) {
  TempDir tmp;
  Pki pki(tmp.path(), "node");
  LogCapture ev;
  auto id = tmp / "absent" / "id.json";
  // The folder does not exist and is not created. Paths are returned all the same, so a caller
  // cannot take them as a sign that the files exist.
  auto paths = EnsureMeshCertFiles({ReadFile(pki.ca), ReadFile(pki.leaf), ReadFile(pki.key)},
                                   id.string(), ev);
  ASSERT_TRUE(paths);
  std::vector<std::string> msgs, failed_paths;
  for (const auto& e : ev.Lines()) {
    msgs.push_back(e["msg"]);
    if (e["msg"] == "mesh_cert_write_error") failed_paths.push_back(e["path"]);
  }
  EXPECT_THAT(msgs, ::testing::ElementsAre("mesh_cert_write_error", "mesh_cert_write_error",
                                           "mesh_certs_written", "mesh_certs_ready"));
  EXPECT_THAT(failed_paths, ::testing::ElementsAre((tmp / "absent" / "mesh_ca.pem").string(),
                                                   (tmp / "absent" / "mesh_key.pem").string()));
}

}  // namespace
}  // namespace tavelo::core
