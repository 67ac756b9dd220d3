// Makes a folder immutable (chattr +i) for the life of the object, so that creating or
// renaming files in it fails even for root; the flag is removed again however the test ends.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "testutil/testutil.h"

namespace tavelo::testing {

class ImmutableDir {
 public:
  explicit ImmutableDir(std::filesystem::path dir) : dir_(std::move(dir)) {
    auto r = Run({"chattr", "+i", dir_.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  ~ImmutableDir() { Run({"chattr", "-i", dir_.string()}); }
  ImmutableDir(const ImmutableDir&) = delete;
  ImmutableDir& operator=(const ImmutableDir&) = delete;

 private:
  std::filesystem::path dir_;
};

}  // namespace tavelo::testing
