// A mesh CA and two node certificates (node-a, node-b) for the QUIC benchmarks, made by the
// openssl program in `dir`: ca.pem, a.pem/a.key, b.pem/b.key.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tavelo::bench {

// The folder holding the files, or "" when openssl failed.
inline std::string MakeMeshPki(const std::filesystem::path& dir) {
  std::string d = dir.string();
  std::string cmd =
      "cd " + d +
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key"
      " -out ca.pem -days 2 -subj /CN=mesh -addext basicConstraints=critical,CA:TRUE"
      " -addext keyUsage=critical,keyCertSign 2>/dev/null"
      " && printf 'subjectAltName=DNS:TAVELO\\nextendedKeyUsage=serverAuth,clientAuth\\n' > ext"
      " && for n in a b; do openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
      " -keyout $n.key -out $n.csr -subj /CN=node-$n 2>/dev/null && openssl x509 -req -in $n.csr"
      " -CA ca.pem -CAkey ca.key -CAcreateserial -out $n.pem -days 2 -extfile ext 2>/dev/null;"
      " done";
  if (std::system(cmd.c_str()) != 0) return "";
  return d;
}

}  // namespace tavelo::bench
