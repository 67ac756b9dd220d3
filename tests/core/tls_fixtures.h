// Certificates for the TLS tests, made by the openssl program in a temporary folder:
// CAs with and without a subject key identifier, and leaves signed by them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace tavelo::testing {

inline void RunOk(const std::vector<std::string>& argv, const RunOptions& opts = {}) {
  auto r = Run(argv, opts);
  ASSERT_EQ(r.exit_code, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": "
                            << r.err << r.out;
}

struct CertFiles {
  std::filesystem::path cert, key;
};

// A self-signed EC P-256 CA. `ski` false leaves out the subject key identifier; `start`
// ("YYYYMMDDHHMMSSZ") fixes the start of validity; `reuse_key` signs with an existing key.
inline CertFiles MakeCA(const std::filesystem::path& dir, const std::string& name, bool ski = true,
                        const std::string& start = "", const std::filesystem::path& reuse_key = {}) {
  CertFiles f{dir / (name + ".pem"), dir / (name + ".key")};
  if (reuse_key.empty()) {
    RunOk({"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", f.key});
  } else {
    std::filesystem::copy_file(reuse_key, f.key, std::filesystem::copy_options::overwrite_existing);
  }
  std::filesystem::path db = dir / (name + ".db");
  std::filesystem::create_directories(db);
  WriteFile(db / "index.txt", "");
  WriteFile(db / "serial", "1000\n");
  std::filesystem::path cfg = dir / (name + ".cnf");
  WriteFile(cfg, "[ca]\ndefault_ca=d\n[d]\ndatabase=" + (db / "index.txt").string() +
                     "\nnew_certs_dir=" + db.string() + "\nserial=" + (db / "serial").string() +
                     "\ndefault_md=sha256\npolicy=p\nunique_subject=no\n[p]\ncommonName=supplied\n"
                     "[ext]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n" +
                     (ski ? "subjectKeyIdentifier=hash\n"
                          : "subjectKeyIdentifier=none\nauthorityKeyIdentifier=none\n"));
  std::filesystem::path csr = dir / (name + ".csr");
  RunOk({"openssl", "req", "-new", "-key", f.key, "-subj", "/CN=" + name, "-out", csr});
  std::vector<std::string> argv = {"openssl", "ca", "-batch", "-notext", "-config", cfg,
                                   "-selfsign", "-keyfile", f.key, "-in", csr, "-extensions",
                                   "ext", "-out", f.cert};
  if (!start.empty()) {
    argv.insert(argv.end(), {"-startdate", start, "-enddate", "20991231000000Z"});
  } else {
    argv.insert(argv.end(), {"-days", "365"});
  }
  RunOk(argv);
  return f;
}

// A leaf for `dns` (and 127.0.0.1, ::1) signed by `ca`.
inline CertFiles MakeLeaf(const std::filesystem::path& dir, const std::string& name,
                          const CertFiles& ca, const std::string& dns = "localhost") {
  CertFiles f{dir / (name + ".pem"), dir / (name + ".key")};
  RunOk({"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", f.key});
  std::filesystem::path ext = dir / (name + ".ext");
  WriteFile(ext, "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                 "extendedKeyUsage=serverAuth,clientAuth\nsubjectAltName=DNS:" +
                     dns + ",IP:127.0.0.1,IP:::1\n");
  std::filesystem::path csr = dir / (name + ".csr");
  RunOk({"openssl", "req", "-new", "-key", f.key, "-subj", "/CN=" + dns, "-out", csr});
  RunOk({"openssl", "x509", "-req", "-in", csr, "-CA", ca.cert, "-CAkey", ca.key,
         "-CAcreateserial", "-days", "30", "-extfile", ext, "-out", f.cert});
  return f;
}

}  // namespace tavelo::testing
