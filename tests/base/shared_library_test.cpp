/*
 * Opens the system's zlib at run time, binds a function by name and calls it, then checks the
 * error texts for an absent library and an absent symbol. The tests need libz.so.1 on the machine.
 */
#include "base/shared_library.h"

#include <gtest/gtest.h>

namespace tavelo::base {
namespace {

TEST(SharedLibraryTest, BoundFunctionRunsTheLibrarysCode) {
  auto lib = SharedLibrary::Open("libz.so.1");
  ASSERT_TRUE(lib) << lib.error().message();
  const char* (*version)() = nullptr;
  ASSERT_TRUE(lib->Bind("zlibVersion", version));
  ASSERT_NE(version, nullptr);
  // The library's own answer: a version text such as "1.2.13".
  EXPECT_STRNE(version(), "");
  EXPECT_EQ(version()[0], '1');

  // Moved, the library stays open for the new owner.
  SharedLibrary moved = std::move(*lib);
  EXPECT_EQ(moved.name(), "libz.so.1");
  ASSERT_TRUE(moved.Bind("zlibVersion", version));
  EXPECT_EQ(version()[0], '1');
}

TEST(SharedLibraryTest, ErrorsNameWhatIsMissing) {
  auto missing = SharedLibrary::Open("libtavelo-absent.so.9");
  ASSERT_FALSE(missing);
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // loader's own wording after it open.
  EXPECT_EQ(missing.error().message().rfind("load libtavelo-absent.so.9: ", 0), 0u)
      << missing.error().message();

  auto lib = SharedLibrary::Open("libz.so.1");
  ASSERT_TRUE(lib) << lib.error().message();
  int (*fn)() = nullptr;
  auto bound = lib->Bind("tavelo_no_such_function", fn);
  ASSERT_FALSE(bound);
  EXPECT_NE(bound.error().message().find("libz.so.1: symbol tavelo_no_such_function"),
            std::string::npos)
      << bound.error().message();
  EXPECT_EQ(fn, nullptr);
}

}  // namespace
}  // namespace tavelo::base
