/*
 * Runs UpdateStateFile on real files in a temporary folder, with the clock passed in so that the
 * written bytes can be compared exactly. The first test takes one file from missing through
 * applied and rolled back to cleared, and its steps depend on that order. The second writes the
 * content by hand to separate what makes Load fail from what it tolerates.
 */
#include "update/update_state_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testutil/testutil.h"

namespace tavelo::update {
namespace {

using tavelo::testing::ReadFile;
using tavelo::testing::TempDir;
using tavelo::testing::WriteFile;

TEST(UpdateStateFileTest, WritesKeysInOrderAndReadsBack) {
  TempDir tmp;
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
  UpdateStateFile file(tmp / "nested/update/state.json", [&] { return now; });
  ASSERT_TRUE(file.Load());
  // Load has two layers: the outer result reports errors, the inner one is empty when there is no
  // file.
  EXPECT_FALSE(*file.Load());  // no file yet

  ASSERT_TRUE(file.MarkApplied("1.0.0", "1.1.0"));  // creates the missing folders
  EXPECT_EQ(ReadFile(file.path()),
            "{\n  \"state\": \"health_check\",\n  \"from_version\": \"1.0.0\",\n"
            "  \"to_version\": \"1.1.0\",\n  \"applied_at\": \"2026-01-01T00:00:00Z\",\n"
            "  \"last_apply_attempt\": \"2026-01-01T00:00:00Z\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(file.path().c_str(), &st), 0);
  // The mask removes the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  ASSERT_TRUE(file.MarkRolledBack("1.1.0", "1.0.0"));
  auto loaded = file.Load();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->state, "rolled_back");
  EXPECT_EQ((*loaded)->from_version, "1.1.0");
  EXPECT_EQ((*loaded)->AppliedAtTime(), now);
  EXPECT_FALSE((*loaded)->LastApplyAttemptTime());
  // A rollback replaces the whole state, and an unset time is left out of the file, not written as
  // an empty string.
  EXPECT_EQ(ReadFile(file.path()).find("last_apply_attempt"), std::string::npos);
  // Only state.json is left in the folder: the temporary file was renamed into place.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.path().parent_path()),
                          std::filesystem::directory_iterator()),
            1);

  ASSERT_TRUE(file.Clear());
  ASSERT_TRUE(file.Clear());  // a missing file is no error
  EXPECT_FALSE(*file.Load());
}

TEST(UpdateStateFileTest, UnparsableFileIsAnError) {
  TempDir tmp;
  UpdateStateFile file(tmp / "state.json", [] { return std::chrono::system_clock::now(); });
  WriteFile(file.path(), "{\"state\": \"apply\", \"from_ver");
  auto loaded = file.Load();
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().message().starts_with("parse state: ")) << loaded.error().message();
  // Valid JSON with a value of the wrong type is an error as well.
  WriteFile(file.path(), "{\"state\": 3}");
  EXPECT_FALSE(file.Load());
  // Keys match without regard to case and unknown keys are ignored. An unreadable time leaves just
  // that time unset; the rest still loads.
  WriteFile(file.path(), "{\"STATE\": \"apply\", \"other\": 1, \"applied_at\": \"junk\"}");
  loaded = file.Load();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->state, "apply");
  EXPECT_FALSE((*loaded)->AppliedAtTime());
}

}  // namespace
}  // namespace tavelo::update
