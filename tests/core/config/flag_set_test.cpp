#include "core/config/flag_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavelo::core {
namespace {

using namespace std::chrono_literals;

FlagSet MakeFlags() {
  FlagSet f("agent");
  f.String("name", "dflt", "node name");
  f.String("token", "s3cret", "", /*hide_default=*/true);
  f.Bool("zero-copy", false, "");
  f.Bool("v", false, "verbose");
  f.Bool("auto-update", true, "");
  f.Int("mtu", 1433, "");
  f.Duration("poll", 10s, "");
  return f;
}

class FlagSetTest : public ::testing::Test {
 protected:
  Result<void> Parse(std::vector<std::string> args) {
    output_.clear();
    return flags_.Parse(args, output_);
  }
  FlagSet flags_ = MakeFlags();
  std::string output_;
};

TEST_F(FlagSetTest, Syntax) {
  struct Case {
    std::vector<std::string> args;
    std::string name;
    bool zero_copy;
    int32_t mtu;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{}, "dflt", false, 1433, {}},
      {{"-name=a"}, "a", false, 1433, {}},
      {{"--name=a"}, "a", false, 1433, {}},
      {{"-name", "a"}, "a", false, 1433, {}},
      {{"--name", "-mtu=5"}, "-mtu=5", false, 1433, {}},  // the next argument is the value
      {{"-name="}, "", false, 1433, {}},
      {{"-name=a=b"}, "a=b", false, 1433, {}},
      {{"-zero-copy"}, "dflt", true, 1433, {}},
      {{"-zero-copy", "false"}, "dflt", true, 1433, {"false"}},  // booleans take no next arg
      {{"-zero-copy=false"}, "dflt", false, 1433, {}},
      {{"-mtu", "1500", "-mtu=1400"}, "dflt", false, 1400, {}},  // last repeat wins
      {{"-mtu=0x5dc"}, "dflt", false, 1500, {}},
      {{"run", "-mtu=1"}, "dflt", false, 1433, {"run", "-mtu=1"}},       // stops at a non-flag
      {{"-mtu=1000", "--", "-mtu=1"}, "dflt", false, 1000, {"-mtu=1"}},  // "--" consumed
      {{"-", "-mtu=1"}, "dflt", false, 1433, {"-", "-mtu=1"}},           // "-" is not a flag
  };
  for (const auto& c : cases) {
    FlagSet fresh = MakeFlags();
    std::string out;
    ASSERT_TRUE(fresh.Parse(c.args, out)) << c.args.size() << " " << out;
    EXPECT_EQ(fresh.GetString("name"), c.name);
    EXPECT_EQ(fresh.GetBool("zero-copy"), c.zero_copy);
    EXPECT_EQ(fresh.GetInt("mtu"), c.mtu);
    EXPECT_EQ(fresh.Args(), c.rest);
    EXPECT_EQ(out, "");
  }
}

TEST_F(FlagSetTest, ErrorsPrintMessageThenUsage) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-mtu"}, "flag needs an argument: -mtu"},
      {{"-mtu=abc"}, "invalid value \"abc\" for flag -mtu: parse error"},
      {{"-mtu", "5000000000"}, "invalid value \"5000000000\" for flag -mtu: value out of range"},
      {{"-poll=5"}, "invalid value \"5\" for flag -poll: parse error"},
      {{"-zero-copy=yes"}, "invalid boolean value \"yes\" for -zero-copy: parse error"},
      {{"-auto-update=off"}, "invalid boolean value \"off\" for -auto-update: parse error"},
      {{"---mtu=1"}, "bad flag syntax: ---mtu=1"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& [args, msg] : cases) {
    auto r = Parse(args);
    ASSERT_FALSE(r) << msg;
    EXPECT_EQ(r.error().message(), msg);
    EXPECT_FALSE(r.error().is(FlagSet::kHelpRequested));
    EXPECT_EQ(output_, msg + "\n" + flags_.Usage());
  }
}

TEST_F(FlagSetTest, HelpPrintsUsageAlone) {
  for (const char* h : {"-h", "--h", "-help", "--help", "-help=1"}) {
    auto r = Parse({"-mtu=1", h, "-nope"});
    ASSERT_FALSE(r) << h;
    EXPECT_TRUE(r.error().is(FlagSet::kHelpRequested));
    EXPECT_EQ(r.error().message(), "flag: help requested");
    EXPECT_EQ(output_, flags_.Usage());
  }
}

TEST_F(FlagSetTest, UsageListsFlagsInNameOrderWithTypesAndDefaults) {
  EXPECT_EQ(flags_.Usage(),
            "Usage of agent:\n"
            "  -auto-update\n    \t (default true)\n"
            "  -mtu int\n    \t (default 1433)\n"
            "  -name string\n    \tnode name (default \"dflt\")\n"
            "  -poll duration\n    \t (default 10s)\n"
            "  -token string\n    \t\n"  // a credential's value is never shown
            "  -v\tverbose\n"
            "  -zero-copy\n    \t\n");
}

}  // namespace
}  // namespace tavelo::core
