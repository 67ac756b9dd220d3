// A mesh PKI for the certificate tests, made by the openssl program: CAs with or without a
// subject key identifier and leaves with chosen validity ends, with or without an authority
// key identifier, plus small openssl queries the tests check the agent against.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace tavelo::testing {

struct PkiFiles {
  std::filesystem::path cert, key;
};

inline std::string OpensslOk(const std::vector<std::string>& argv, const RunOptions& opts = {}) {
  auto r = Run(argv, opts);
  EXPECT_EQ(r.exit_code, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r.err;
  return r.out;
}

// "YYYYMMDDHHMMSSZ" of a time, as openssl ca takes validity bounds.
inline std::string AsnTime(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%SZ", &tm);
  return buf;
}

class MeshPki {
 public:
  explicit MeshPki(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // A self-signed EC P-256 CA.
  PkiFiles MakeCA(const std::string& name, bool ski = true) {
    PkiFiles f{dir_ / (name + ".pem"), dir_ / (name + ".key")};
    NewKey(f.key);
    std::vector<std::string> argv = {"openssl", "req",
                                     "-x509",   "-new",
                                     "-key",    f.key.string(),
                                     "-subj",   "/CN=" + name,
                                     "-days",   "3650",
                                     "-out",    f.cert.string(),
                                     "-addext", "basicConstraints=critical,CA:TRUE",
                                     "-addext", "keyUsage=critical,keyCertSign,cRLSign"};
    if (ski) {
      argv.insert(argv.end(), {"-addext", "subjectKeyIdentifier=hash"});
    } else {
      argv.insert(argv.end(), {"-addext", "subjectKeyIdentifier=none", "-addext",
                               "authorityKeyIdentifier=none"});
    }
    OpensslOk(argv);
    return f;
  }

  // A leaf signed by `ca`, valid until `end`; `aki` false leaves out the authority key id.
  PkiFiles MakeLeaf(const std::string& name, const PkiFiles& ca,
                    std::chrono::system_clock::time_point end, bool aki = true) {
    PkiFiles f{dir_ / (name + ".pem"), dir_ / (name + ".key")};
    NewKey(f.key);
    std::filesystem::path db = dir_ / (name + ".db");
    std::filesystem::create_directories(db);
    WriteFile(db / "index.txt", "");
    WriteFile(db / "serial", fmt::format("{:04X}\n", ++serial_));
    std::filesystem::path cnf = dir_ / (name + ".cnf");
    WriteFile(cnf,
              "[ca]\ndefault_ca=d\n[d]\ndatabase=" + (db / "index.txt").string() +
                  "\nnew_certs_dir=" + db.string() + "\nserial=" + (db / "serial").string() +
                  "\ndefault_md=sha256\npolicy=p\nunique_subject=no\n[p]\ncommonName=supplied\n"
                  "[ext]\nbasicConstraints=CA:FALSE\nsubjectKeyIdentifier=none\n" +
                  (aki ? "authorityKeyIdentifier=keyid\n" : "authorityKeyIdentifier=none\n"));
    std::filesystem::path csr = dir_ / (name + ".csr");
    OpensslOk({"openssl", "req", "-new", "-key", f.key.string(), "-subj", "/CN=" + name, "-out",
               csr.string()});
    OpensslOk({"openssl",
               "ca",
               "-batch",
               "-notext",
               "-config",
               cnf.string(),
               "-cert",
               ca.cert.string(),
               "-keyfile",
               ca.key.string(),
               "-in",
               csr.string(),
               "-extensions",
               "ext",
               "-startdate",
               AsnTime(std::min(end, std::chrono::system_clock::now()) - std::chrono::hours(48)),
               "-enddate",
               AsnTime(end),
               "-out",
               f.cert.string()});
    return f;
  }

  const std::filesystem::path& dir() const { return dir_; }

 private:
  static void NewKey(const std::filesystem::path& key) {
    OpensslOk({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
               "-out", key.string()});
  }

  std::filesystem::path dir_;
  int serial_ = 0x1000;
};

// Hex SHA-256 of a certificate's SubjectPublicKeyInfo, as openssl computes it.
inline std::string OpensslSpkiSha256(const std::filesystem::path& cert) {
  auto r = Run({"sh", "-c",
                "openssl x509 -in \"$0\" -noout -pubkey | openssl pkey -pubin -outform DER | "
                "sha256sum | cut -d' ' -f1",
                cert.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out.substr(0, 64);
}

// The certificate's end of validity in Unix seconds, as openssl reports it.
inline int64_t OpensslNotAfterUnix(const std::filesystem::path& cert) {
  auto r = Run({"sh", "-c",
                "date -u +%s -d \"$(openssl x509 -in \"$0\" -noout -enddate | cut -d= -f2)\"",
                cert.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return std::stoll(r.out);
}

// Whether `openssl x509 -checkend` says the certificate expires within `seconds`.
inline bool OpensslExpiresWithin(const std::filesystem::path& cert, int64_t seconds) {
  auto r = Run(
      {"openssl", "x509", "-in", cert.string(), "-noout", "-checkend", std::to_string(seconds)});
  return r.exit_code == 1;
}

}  // namespace tavelo::testing
