// Keys and certificates made by OpenSSH's own ssh-keygen, for the tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace tavelo::testing {

// Makes a key pair `name` (private) and `name`.pub in `dir`; returns the private key path.
inline std::filesystem::path MakeKey(const std::filesystem::path& dir, const std::string& name,
                                     const std::string& type = "ed25519") {
  auto path = dir / name;
  std::vector<std::string> argv = {"ssh-keygen", "-q", "-t", type, "-N",
                                   "",           "-C", name, "-f", path.string()};
  if (type == "rsa") argv.insert(argv.end(), {"-b", "2048"});
  auto r = Run(argv);
  if (r.exit_code != 0) throw std::runtime_error("ssh-keygen: " + r.err);
  return path;
}

// Signs `key`.pub with `ca` into `key`-cert.pub; `extra` holds further ssh-keygen options.
inline std::filesystem::path SignKey(const std::filesystem::path& ca,
                                     const std::filesystem::path& key, const std::string& id,
                                     std::vector<std::string> extra) {
  std::vector<std::string> argv = {"ssh-keygen", "-q", "-s", ca.string(), "-I", id};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(key.string() + ".pub");
  auto r = Run(argv);
  if (r.exit_code != 0) throw std::runtime_error("ssh-keygen -s: " + r.err);
  return key.string() + "-cert.pub";
}

}  // namespace tavelo::testing
