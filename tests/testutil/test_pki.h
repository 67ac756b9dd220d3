// Certificates for tests, made by the openssl program: EC P-256 CAs and leaves signed by them,
// with the variations the agent must handle (no key identifiers, chosen validity, odd
// subjects, no SAN), plus the openssl queries tests check the agent's answers against.
//
//   TestPki pki;  // in a temporary directory of its own
//   CertFiles ca = pki.MakeCA("mesh");
//   CertFiles node = pki.MakeLeaf("node", ca, MeshNode("/CN=node-1"));
//   CertFiles web = pki.MakeLeaf("web", ca, LocalServer());
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "testutil/testutil.h"

namespace tavelo::testing {

struct CertFiles {
  std::filesystem::path cert, key;
};

struct CaOptions {
  // false leaves out both the subject and the authority key identifier.
  bool subject_key_id = true;
  // Start of validity ("YYYYMMDDHHMMSSZ"), then valid until 2099; empty: now, for ten years.
  std::string not_before;
  // End of validity in the same form when `not_before` is set; empty: 2099.
  std::string not_after;
  // Signs with this existing key instead of a new one.
  std::filesystem::path key;
  // Writes a new key in the SEC1 form ("EC PRIVATE KEY") instead of PKCS#8 ("PRIVATE KEY").
  bool sec1_key = false;
};

// Every leaf serves TLS either way (digitalSignature; serverAuth and clientAuth) and carries
// its own subject key identifier.
struct LeafOptions {
  // openssl form ("/CN=node-1", "/O=mesh"); empty: "/CN=<name>".
  std::string subject;
  // subjectAltName value ("DNS:TAVELO,IP:127.0.0.1"); empty: none.
  std::string san;
  // false leaves out the authority key identifier.
  bool authority_key_id = true;
  // End of validity, then starting two days before the earlier of now and the end (so an
  // expired leaf is still well formed); none: from now for thirty days.
  std::optional<std::chrono::system_clock::time_point> not_after;
};

// A leaf a TLS server on this machine presents: for `dns`, 127.0.0.1 and ::1.
LeafOptions LocalServer(const std::string& dns = "localhost");

// A mesh node's leaf: `subject` ("/CN=node-1") and the name every node's TLS checks.
LeafOptions MeshNode(const std::string& subject, const std::string& san = "DNS:TAVELO");

// Writes <name>.pem and <name>.key (and openssl's working files) into its directory. A failed
// openssl run throws, failing the test.
class TestPki {
 public:
  TestPki();
  explicit TestPki(std::filesystem::path dir);

  CertFiles MakeCA(const std::string& name, const CaOptions& options = {});
  CertFiles MakeLeaf(const std::string& name, const CertFiles& ca, const LeafOptions& options = {});

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path Path(const std::string& name) const { return dir_ / name; }

 private:
  std::optional<TempDir> own_;
  std::filesystem::path dir_;
};

// "YYYYMMDDHHMMSSZ" of a time, as openssl takes validity bounds.
std::string AsnTime(std::chrono::system_clock::time_point t);

// Hex SHA-256 of a certificate's SubjectPublicKeyInfo, as openssl computes it.
std::string OpensslSpkiSha256(const std::filesystem::path& cert);

// The certificate's end of validity in Unix seconds, as openssl reports it.
int64_t OpensslNotAfterUnix(const std::filesystem::path& cert);

// Whether `openssl x509 -checkend` says the certificate expires within `seconds`.
bool OpensslExpiresWithin(const std::filesystem::path& cert, int64_t seconds);

}  // namespace tavelo::testing
