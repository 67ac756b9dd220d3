/*
 * Makes certificates by running the openssl program. CAs and leaves take the same route: a key, a
 * signing request, then `openssl ca` with a config that CaConfig writes for that one certificate.
 * The CA's files must exist before a leaf can be signed, because MakeLeaf hands their paths to
 * openssl. The making functions go through OpensslOk and throw when a run fails, while the hash
 * and end-of-validity queries record a gtest failure instead.
 */
#include "testutil/test_pki.h"

#include <gtest/gtest.h>

#include <ctime>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tavelo::testing {

namespace {

using std::chrono::system_clock;

// Puts the program name in front, so args[1] in the error text is the subcommand: a failed {"req",
// "-new", ...} reads "openssl req failed: ..." followed by openssl's stderr.
std::string OpensslOk(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  auto r = Run(args);
  if (r.exit_code != 0) throw std::runtime_error("openssl " + args[1] + " failed: " + r.err);
  return r.out;
}

// Both branches make a P-256 key (prime256v1 is openssl's other name for the curve) and differ in
// the PEM form: ecparam writes SEC1, genpkey writes PKCS#8. With ecparam, -noout keeps the
// separate curve parameters block out of the file.
void NewKey(const std::filesystem::path& key, bool sec1 = false) {
  if (sec1) {
    OpensslOk({"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", key.string()});
    return;
  }
  OpensslOk(
      {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key.string()});
}

// An `openssl ca` set-up for one certificate: its own database (so subjects may repeat), a
// random serial, every subject field kept as requested, and `extensions` as section "ext".
std::filesystem::path CaConfig(const std::filesystem::path& dir, const std::string& name,
                               const std::string& extensions) {
  std::filesystem::path db = dir / (name + ".db");
  std::filesystem::create_directories(db);
  // `openssl ca` needs its index file to exist, even if empty. The same directory takes the extra
  // copy it stores of each certificate it issues.
  WriteFile(db / "index.txt", "");
  std::filesystem::path cnf = dir / (name + ".cnf");
  // `extensions` must come last: its lines belong to [ext] only because no other section header
  // follows them.
  WriteFile(cnf, "[ca]\ndefault_ca=d\n[d]\ndatabase=" + (db / "index.txt").string() +
                     "\nnew_certs_dir=" + db.string() +
                     "\nrand_serial=yes\ndefault_md=sha256\npolicy=p\nunique_subject=no\n"
                     "preserve=yes\n[p]\ncountryName=optional\nstateOrProvinceName=optional\n"
                     "localityName=optional\norganizationName=optional\n"
                     "organizationalUnitName=optional\ncommonName=optional\n[ext]\n" +
                     extensions);
  return cnf;
}

}  // namespace

LeafOptions LocalServer(const std::string& dns) {
  return {.subject = "/CN=" + dns, .san = "DNS:" + dns + ",IP:127.0.0.1,IP:::1"};
}

LeafOptions MeshNode(const std::string& subject, const std::string& san) {
  return {.subject = subject, .san = san};
}

// own_ is declared before dir_, so the temporary directory exists by the time its path is read
// here.
TestPki::TestPki() : own_(std::in_place), dir_(own_->path()) {}

TestPki::TestPki(std::filesystem::path dir) : dir_(std::move(dir)) {}

CertFiles TestPki::MakeCA(const std::string& name, const CaOptions& options) {
  CertFiles f{dir_ / (name + ".pem"), dir_ / (name + ".key")};
  if (options.key.empty()) {
    NewKey(f.key, options.sec1_key);
  } else {
    // The new CA gets a copy under its own name, so the returned pair is complete and the source
    // key stays as it was. Two CAs can share one key this way; sec1_key has no effect on a copied
    // key.
    std::filesystem::copy_file(options.key, f.key,
                               std::filesystem::copy_options::overwrite_existing);
  }
  auto cnf = CaConfig(dir_, name,
                      "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n" +
                          std::string(options.subject_key_id ? "subjectKeyIdentifier=hash\n"
                                                             : "subjectKeyIdentifier=none\n"
                                                               "authorityKeyIdentifier=none\n"));
  std::filesystem::path csr = dir_ / (name + ".csr");
  OpensslOk({"req", "-new", "-key", f.key, "-subj", "/CN=" + name, "-out", csr});
  // With -selfsign the request must be signed by the same key as -keyfile, which holds here since
  // both use f.key.
  std::vector<std::string> args = {"ca",          "-batch",   "-notext", "-config", cnf,
                                   "-selfsign",   "-keyfile", f.key,     "-in",     csr,
                                   "-extensions", "ext",      "-out",    f.cert};
  if (options.not_before.empty()) {
    args.insert(args.end(), {"-days", "3650"});
  } else {
    args.insert(args.end(), {"-startdate", options.not_before, "-enddate",
                             options.not_after.empty() ? "20991231000000Z" : options.not_after});
  }
  OpensslOk(args);
  return f;
}

CertFiles TestPki::MakeLeaf(const std::string& name, const CertFiles& ca,
                            const LeafOptions& options) {
  CertFiles f{dir_ / (name + ".pem"), dir_ / (name + ".key")};
  NewKey(f.key);
  std::string extensions =
      "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
      "extendedKeyUsage=serverAuth,clientAuth\nsubjectKeyIdentifier=hash\n";
  // The issuer's name and serial stand in for its key id when the CA has none.
  extensions += options.authority_key_id ? "authorityKeyIdentifier=keyid,issuer\n"
                                         : "authorityKeyIdentifier=none\n";
  // The line is added only for a non-empty value, as openssl has no use for a subjectAltName
  // without names.
  if (!options.san.empty()) extensions += "subjectAltName=" + options.san + "\n";
  auto cnf = CaConfig(dir_, name, extensions);
  std::filesystem::path csr = dir_ / (name + ".csr");
  std::string subject = options.subject.empty() ? "/CN=" + name : options.subject;
  OpensslOk({"req", "-new", "-key", f.key, "-subj", subject, "-out", csr});
  std::vector<std::string> args = {"ca",    "-batch",      "-notext",  "-config", cnf,
                                   "-cert", ca.cert,       "-keyfile", ca.key,    "-in",
                                   csr,     "-extensions", "ext",      "-out",    f.cert};
  if (options.not_after) {
    // The start has to precede the end even for an expired leaf. With now at 10 June, an end of 1
    // June gives a start of 30 May, and an end of 20 June gives 8 June.
    auto start = std::min(*options.not_after, system_clock::now()) - std::chrono::hours(48);
    args.insert(args.end(),
                {"-startdate", AsnTime(start), "-enddate", AsnTime(*options.not_after)});
  } else {
    args.insert(args.end(), {"-days", "30"});
  }
  OpensslOk(args);
  return f;
}

std::string AsnTime(system_clock::time_point t) {
  std::time_t tt = system_clock::to_time_t(t);
  std::tm tm{};
  // The trailing Z means UTC, so the time is broken down with gmtime_r and not in local time. For
  // example, 2 January 2030 03:04:05 UTC becomes "20300102030405Z".
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%SZ", &tm);
  return buf;
}

std::string OpensslSpkiSha256(const std::filesystem::path& cert) {
  // The path is passed as the script's $0 and quoted there, so spaces in it do not split it.
  // Hashing the DER form of the public key leaves out the rest of the certificate, so two
  // certificates for one key give the same result.
  auto r = Run({"sh", "-c",
                "openssl x509 -in \"$0\" -noout -pubkey | openssl pkey -pubin -outform DER | "
                "sha256sum | cut -d' ' -f1",
                cert.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // A SHA-256 is 32 bytes, so 64 hex digits; the cut drops the newline after them.
  return r.out.substr(0, 64);
}

int64_t OpensslNotAfterUnix(const std::filesystem::path& cert) {
  // openssl prints "notAfter=<date>"; cut keeps the part after the equals sign and date turns it
  // into seconds.
  auto r = Run({"sh", "-c",
                "date -u +%s -d \"$(openssl x509 -in \"$0\" -noout -enddate | cut -d= -f2)\"",
                cert.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return std::stoll(r.out);
}

bool OpensslExpiresWithin(const std::filesystem::path& cert, int64_t seconds) {
  auto r = Run(
      {"openssl", "x509", "-in", cert.string(), "-noout", "-checkend", std::to_string(seconds)});
  // -checkend exits with 1 when the certificate will have expired that many seconds from now, and
  // 0 when it will not. An already expired one gives 1 too, so `seconds` of 0 asks whether it has
  // expired.
  return r.exit_code == 1;
}

}  // namespace tavelo::testing
