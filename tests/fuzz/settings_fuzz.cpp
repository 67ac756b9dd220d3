// Settings parsing from outside input: command-line arguments and environment values.
// Input lines are arguments, except "ENV:NAME=VALUE" lines, which set a variable. Beside
// not crashing, printed durations and addresses must parse back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/net/ip_addr.h"
#include "base/net/url.h"
#include "core/config/config.h"
#include "core/config/config_validation.h"
#include "core/config/coordinator_url.h"
#include "core/config/mtu.h"
#include "core/config/value_parse.h"

using namespace tavelo::core;
using namespace tavelo;

// Variables go into a local Environment, so nothing set by one input carries over to the next
// through it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  base::Environment env;
  size_t start = 0;
  // The bound includes the end so that text after the last newline is handled; for "a\n" the final
  // pass starts at 2, sees an empty line and adds nothing.
  while (start <= input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    std::string_view line = input.substr(start, end - start);
    if (line.starts_with("ENV:")) {
      std::string_view kv = line.substr(4);
      size_t eq = kv.find('=');
      // Only the first equals sign splits, so "ENV:A=b=c" sets A to "b=c". A line without one is
      // dropped and does not become an argument.
      if (eq != std::string_view::npos)
        env.Set(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    } else if (!line.empty()) {
      args.emplace_back(line);
    }
    start = end + 1;
  }

  std::string output;
  auto cfg = Load("agent", "0.0.0.0:8081", args, env, output);
  // The checks need a loaded configuration; their results are ignored because here only a crash
  // counts.
  if (cfg) {
    (void)Validate(*cfg, "agent");
    (void)ValidateCoordinatorURL(cfg->CoordinatorURL, cfg->AllowInsecureHTTP);
    (void)EffectiveTunMTU(*cfg);
    (void)EffectiveCodecMTU(*cfg);
  }

  // Each argument also goes straight to the single parsers, even when Load refused the whole list.
  for (const std::string& a : args) {
    (void)ParseFlagInt(a);
    (void)ParseDecimalInt(a);
    (void)ParseBoolWord(a);
    if (auto d = ParseDuration(a)) {
      auto again = ParseDuration(FormatDuration(*d));
      // Values are compared and not texts, as the printed form may differ from the input's
      // spelling.
      if (!again || *again != *d) std::abort();
    }
    if (auto ip = base::IPAddr::Parse(a)) {
      auto again = base::IPAddr::Parse(ip->ToString());
      if (!again || *again != *ip) std::abort();
    }
    (void)base::ParseURL(a);
    // Runs whether or not the text parsed as a URL, since the redaction must cope with malformed
    // ones too.
    if (base::RedactURLUserinfo(a).size() > a.size()) std::abort();
  }
  return 0;
}
