/*
 * Exercises whole-file reads and atomic writes on a real temporary folder, checking results, error
 * texts and error kinds. A write stages its data in a neighbouring file named after the target
 * plus ".tmp-" and then renames it over the target, so the tests make each of those two steps fail
 * in turn and count folder entries to see that no staged file stays behind.
 */
#include "base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "base/atomic_file.h"
#include "testutil/testutil.h"

namespace tavelo::base {
namespace {

class FileTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it.
  const std::filesystem::path dir_ = tmp_.path();
};

TEST_F(FileTest, ReadsWholeFilesAndNamesFailures) {
  std::string big(100000, '\0');
  // As 7 is odd, the pattern runs through all 256 byte values before repeating, zero bytes and
  // line breaks included.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7);
  ASSERT_TRUE(WriteFileAtomic(dir_ / "big", big));
  auto got = ReadFile(dir_ / "big");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, big);

  auto missing = ReadFile(dir_ / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + (dir_ / "absent").string() + ": No such file or directory");
  EXPECT_TRUE(missing.error().is(kFileNotFound));

  auto folder = ReadFile(dir_);
  ASSERT_FALSE(folder);
  // A folder can be opened for reading; it is the read that fails, hence "read" and not "open" in
  // the message.
  EXPECT_EQ(folder.error().message(), "read " + dir_.string() + ": Is a directory");
  EXPECT_FALSE(folder.error().is(kFileNotFound));

  // The errno form: the same content, the bare errno of the failed open or read.
  EXPECT_EQ(ReadFileErrno(dir_ / "big"), big);
  EXPECT_EQ(ReadFileErrno(dir_ / "absent"), std::unexpected(ENOENT));
  EXPECT_EQ(ReadFileErrno(dir_), std::unexpected(EISDIR));
}

TEST_F(FileTest, AtomicWriteReplacesPrivatelyAndNamesTheFailedStep) {
  auto target = dir_ / "ca.pem";
  { std::ofstream(target) << "old"; }
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(WriteFileAtomic(target, "new"));
  EXPECT_EQ(*ReadFile(target), "new");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mode comes from the newly written file, not from the 0644 of the one it replaced.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);

  AtomicFailure failure;
  auto no_folder = WriteFileAtomic(dir_ / "missing" / "ca.pem", "x", 0600, &failure);
  ASSERT_FALSE(no_folder);
  EXPECT_TRUE(no_folder.error().is(kAtomicCreateFailed));
  EXPECT_EQ(failure.err, ENOENT);
  // The staged path is reported even though its creation failed.
  EXPECT_TRUE(failure.staged.string().starts_with((dir_ / "missing" / "ca.pem.tmp-").string()));
  EXPECT_TRUE(no_folder.error().message().starts_with("open " + (dir_ / "missing").string() +
                                                      "/ca.pem.tmp-"))
      << no_folder.error().message();

  // A folder in the target's place: staged and written, then the rename fails.
  std::filesystem::create_directory(dir_ / "taken");
  { std::ofstream(dir_ / "taken" / "keep") << "x"; }
  // The same failure object is passed again, so its fields must be overwritten by this call.
  auto over_folder = WriteFileAtomic(dir_ / "taken", "x", 0644, &failure);
  ASSERT_FALSE(over_folder);
  EXPECT_TRUE(over_folder.error().is(kAtomicRenameFailed)) << over_folder.error().message();
  // The failure names the staged file the rename could not move (gone again by now).
  EXPECT_TRUE(failure.err == EISDIR || failure.err == ENOTEMPTY) << failure.err;
  EXPECT_EQ(failure.staged.parent_path(), dir_);
  EXPECT_TRUE(failure.staged.filename().string().starts_with("taken.tmp-"));
  EXPECT_FALSE(std::filesystem::exists(failure.staged));
  // The two entries are ca.pem and taken.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 2);  // no leftovers
}

}  // namespace
}  // namespace tavelo::base
