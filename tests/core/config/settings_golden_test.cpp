// The settings parsers against expectations written by Go's own standard library
// (scripts/go-oracle-settings): flag syntax, messages and usage text, numbers, booleans,
// durations, URLs, host:port splitting and IP address texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/net/host_port.h"
#include "base/net/ip_addr.h"
#include "base/net/url.h"
#include "base/text.h"
#include "core/config/flag_set.h"
#include "core/config/value_parse.h"

namespace tavelo::core {
namespace {

#include "core/config/settings_golden.inc"  // NOLINT

// Each text goes through both integer parsers because they accept different syntax: a flag takes
// base prefixes, an environment value is plain decimal. A row therefore carries a separate
// verdict, value and message for each of them.
TEST(SettingsGoldenTest, Numbers) {
  for (const auto& c : kGoNumbers) {
    SCOPED_TRACE(std::string("[") + c.in + "]");
    auto flag = ParseFlagInt(c.in);
    // A wrong verdict ends the whole test here, since the value or message columns of such a row
    // would mean nothing. Rows after it are not tried in that run.
    ASSERT_EQ(flag.has_value(), c.flag_ok);
    if (flag) {
      EXPECT_EQ(*flag, c.flag_value);
    } else {
      EXPECT_EQ(flag.error().message(), c.flag_err);
    }
    auto env = ParseDecimalInt(c.in);
    ASSERT_EQ(env.has_value(), c.env_ok);
    if (env) {
      EXPECT_EQ(*env, c.env_value);
    } else {
      EXPECT_EQ(env.error().message(), c.env_err);
    }
  }
}

TEST(SettingsGoldenTest, Booleans) {
  for (const auto& c : kGoBools) {
    auto b = ParseBoolWord(c.in);
    ASSERT_EQ(b.has_value(), c.ok) << c.in;
    if (b) {
      EXPECT_EQ(*b, c.value) << c.in;
    } else {
      EXPECT_EQ(b.error().message(), c.err);
    }
  }
}

TEST(SettingsGoldenTest, Durations) {
  for (const auto& c : kGoDurations) {
    SCOPED_TRACE(std::string("[") + c.in + "]");
    auto d = ParseDuration(c.in);
    // The conditional asks for an error message only when there is one, so a text that parses
    // unexpectedly can still be reported.
    ASSERT_EQ(d.has_value(), c.ok) << (d ? "" : d.error().message());
    if (d) {
      EXPECT_EQ(d->count(), c.ns);
      // The printed form is compared with its own column, not with the input, because printing
      // normalizes: "1.5h" parses to 90 minutes, which prints as "1h30m0s".
      EXPECT_EQ(FormatDuration(*d), c.text);
    } else {
      EXPECT_EQ(d.error().message(), c.err);
    }
  }
}

TEST(SettingsGoldenTest, URLs) {
  for (const auto& c : kGoURLs) {
    SCOPED_TRACE(std::string("[") + c.in + "]");
    auto u = base::ParseURL(c.in);
    ASSERT_EQ(u.has_value(), c.ok) << (u ? "" : u.error().message());
    if (u) {
      EXPECT_EQ(u->scheme, c.scheme);
      EXPECT_EQ(u->host, c.host);
      // The host field and the hostname and port taken from it have separate columns, so a mistake
      // in splitting the port off shows apart from a mistake in finding the host.
      EXPECT_EQ(u->Hostname(), c.hostname);
      EXPECT_EQ(u->Port(), c.port);
      EXPECT_EQ(u->path, c.path);
    } else if (std::string(c.in).find('@') == std::string::npos) {
      // Messages echo the URL; ours leave user info out, so only those without any match.
      EXPECT_EQ(u.error().message(), c.err);
    }
  }
}

TEST(SettingsGoldenTest, HostPorts) {
  for (const auto& c : kGoHostPorts) {
    auto hp = base::SplitHostPort(c.in);
    ASSERT_EQ(hp.has_value(), c.ok) << c.in;
    if (hp) {
      EXPECT_EQ(hp->first, c.host) << c.in;
      EXPECT_EQ(hp->second, c.port) << c.in;
    } else {
      EXPECT_EQ(hp.error().message(), c.err);
    }
  }
}

TEST(SettingsGoldenTest, IPAddresses) {
  for (const auto& c : kGoIPs) {
    auto ip = base::IPAddr::Parse(c.in);
    ASSERT_EQ(ip.has_value(), c.ok) << c.in;
    // Only the verdict is compared for refused addresses; their messages are not held to Go's.
    if (ip) {
      EXPECT_EQ(ip->ToString(), c.text) << c.in;
    }
  }
}

TEST(SettingsGoldenTest, TrimSpace) {
  for (const auto& c : kGoTrims) EXPECT_EQ(base::TrimSpace(c.in), c.out) << c.in;
}

TEST(SettingsGoldenTest, FlagSyntaxMessagesAndUsage) {
  using namespace std::chrono_literals;
  for (const auto& c : kGoFlags) {
    SCOPED_TRACE(std::string("args: ") + c.args);
    // A new flag set for each row keeps values parsed from one command line out of the next, so
    // unset flags show their defaults again.
    FlagSet fs("agent");
    fs.String("name", "dflt", "node name");
    fs.String("token", "", "");
    fs.Bool("zero-copy", false, "");
    fs.Bool("v", false, "verbose");
    fs.Bool("auto-update", true, "");
    fs.Int("mtu", 1433, "");
    fs.Duration("poll", 10s, "");
    std::vector<std::string> args;
    // Arguments are joined by newlines in the row, which lets one argument contain spaces. Empty
    // text stands for no arguments at all, so nothing is split then.
    if (*c.args != '\0')
      for (auto a : base::Split(c.args, '\n')) args.emplace_back(a);
    std::string out;
    auto r = fs.Parse(args, out);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().message(), c.err);
    }
    // The output is compared for accepted and refused command lines alike, so text printed where
    // none is expected fails too.
    EXPECT_EQ(out, c.output);
    if (r) {
      EXPECT_EQ(fs.GetString("name"), c.name);
      EXPECT_EQ(fs.GetInt("mtu"), c.mtu);
      EXPECT_EQ(fs.GetBool("zero-copy"), c.zero_copy);
      std::string rest;
      // The remaining arguments are joined the same way as the input, with no newline before the
      // first: "a" and "b" give "a\nb".
      for (size_t i = 0; i < fs.Args().size(); ++i) rest += (i ? "\n" : "") + fs.Args()[i];
      EXPECT_EQ(rest, c.rest);
    }
  }
}

}  // namespace
}  // namespace tavelo::core
