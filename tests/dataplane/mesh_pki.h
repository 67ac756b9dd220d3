// Test certificates made by openssl: a mesh CA (ECDSA P-256) and leaves signed by it, in a
// temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "dataplane/quic/quic_endpoint.h"
#include "testutil/testutil.h"

namespace tavelo::dataplane::testing {

struct CertFiles {
  std::string cert;
  std::string key;
};

class MeshPki {
 public:
  // Makes a CA named `name`; returns the CA certificate path.
  std::string MakeCA(const std::string& name) {
    auto key = Path(name + "_ca.key");
    auto pem = Path(name + "_ca.pem");
    RunOk({"openssl",
           "req",
           "-x509",
           "-newkey",
           "ec",
           "-pkeyopt",
           "ec_paramgen_curve:P-256",
           "-nodes",
           "-keyout",
           key,
           "-out",
           pem,
           "-days",
           "2",
           "-subj",
           "/CN=" + name,
           "-addext",
           "basicConstraints=critical,CA:TRUE",
           "-addext",
           "keyUsage=critical,keyCertSign,cRLSign"});
    return pem;
  }

  // A leaf signed by the CA at `ca_pem`. `subject` is an openssl subject ("/CN=node-1");
  // `san` an extension value ("DNS:TAVELO") or empty for none.
  CertFiles MakeLeaf(const std::string& ca_pem, const std::string& file_name,
                     const std::string& subject, const std::string& san = "DNS:TAVELO") {
    std::string ca_key = ca_pem.substr(0, ca_pem.size() - 4) + ".key";
    auto key = Path(file_name + ".key");
    auto csr = Path(file_name + ".csr");
    auto pem = Path(file_name + ".pem");
    auto ext = Path(file_name + ".ext");
    std::string extensions =
        "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
        "extendedKeyUsage=serverAuth,clientAuth\n";
    if (!san.empty()) extensions += "subjectAltName=" + san + "\n";
    tavelo::testing::WriteFile(ext, extensions);
    RunOk({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
           "-nodes", "-keyout", key, "-out", csr, "-subj", subject});
    RunOk({"openssl", "x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key,
           "-CAcreateserial", "-out", pem, "-days", "2", "-extfile", ext});
    return {pem, key};
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  static void RunOk(const std::vector<std::string>& argv) {
    auto r = tavelo::testing::Run(argv);
    ASSERT_EQ(r.exit_code, 0) << argv[1] << ": " << r.err;
  }
  tavelo::testing::TempDir dir_;
};

}  // namespace tavelo::dataplane::testing
