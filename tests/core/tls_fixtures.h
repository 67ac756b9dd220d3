// Certificates for the TLS tests, made by the openssl program in a temporary folder:
// CAs with and without a subject key identifier, and leaves signed by them.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace tavelo::testing {

// ASSERT_EQ needs a function that returns void, so helpers that return CertFiles run their
// commands through here. A failure is recorded and ends RunOk itself, not its caller.
inline void RunOk(const std::vector<std::string>& argv, const RunOptions& opts = {}) {
  auto r = Run(argv, opts);
  ASSERT_EQ(r.exit_code, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r.err
                            << r.out;
}

struct CertFiles {
  std::filesystem::path cert, key;
};

// A self-signed EC P-256 CA. `ski` false leaves out the subject key identifier; `start`
// ("YYYYMMDDHHMMSSZ") fixes the start of validity; `reuse_key` signs with an existing key.
inline CertFiles MakeCA(const std::filesystem::path& dir, const std::string& name, bool ski = true,
                        const std::string& start = "",
                        const std::filesystem::path& reuse_key = {}) {
  // Everything made for this CA takes its file name from `name`, so CAs sharing a folder need
  // different names.
  CertFiles f{dir / (name + ".pem"), dir / (name + ".key")};
  if (reuse_key.empty()) {
    RunOk({"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", f.key});
  } else {
    // The hash form of the subject key identifier is computed from the public key, so a copied key
    // gives two CAs the same identifier.
    std::filesystem::copy_file(reuse_key, f.key, std::filesystem::copy_options::overwrite_existing);
  }
  std::filesystem::path db = dir / (name + ".db");
  std::filesystem::create_directories(db);
  // `openssl ca` expects its database and serial file to exist beforehand. Each CA gets a folder
  // of its own with an empty index and a first serial of 1000, in hexadecimal.
  WriteFile(db / "index.txt", "");
  WriteFile(db / "serial", "1000\n");
  std::filesystem::path cfg = dir / (name + ".cnf");
  // The policy asks for a common name only, which is all the request below supplies. Without a
  // subject key identifier the authority key identifier is switched off too, so neither extension
  // appears in the certificate.
  WriteFile(
      cfg, "[ca]\ndefault_ca=d\n[d]\ndatabase=" + (db / "index.txt").string() +
               "\nnew_certs_dir=" + db.string() + "\nserial=" + (db / "serial").string() +
               "\ndefault_md=sha256\npolicy=p\nunique_subject=no\n[p]\ncommonName=supplied\n"
               "[ext]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n" +
               (ski ? "subjectKeyIdentifier=hash\n"
                    : "subjectKeyIdentifier=none\nauthorityKeyIdentifier=none\n"));
  std::filesystem::path csr = dir / (name + ".csr");
  RunOk({"openssl", "req", "-new", "-key", f.key, "-subj", "/CN=" + name, "-out", csr});
  std::vector<std::string> argv = {"openssl", "ca",          "-batch",   "-notext", "-config",
                                   cfg,       "-selfsign",   "-keyfile", f.key,     "-in",
                                   csr,       "-extensions", "ext",      "-out",    f.cert};
  // A fixed start comes with a fixed end in 2099; otherwise validity runs for 365 days from now.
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
  // In "IP:::1" the first colon ends the type and the remaining "::1" is the IPv6 loopback
  // address.
  WriteFile(ext,
            "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
            "extendedKeyUsage=serverAuth,clientAuth\nsubjectAltName=DNS:" +
                dns + ",IP:127.0.0.1,IP:::1\n");
  std::filesystem::path csr = dir / (name + ".csr");
  // The common name is the DNS name, while `name` only picks the file names.
  RunOk({"openssl", "req", "-new", "-key", f.key, "-subj", "/CN=" + dns, "-out", csr});
  // -CAcreateserial makes the CA's serial number file when there is none yet, so the first leaf of
  // a CA needs no preparation.
  RunOk({"openssl", "x509", "-req", "-in", csr, "-CA", ca.cert, "-CAkey", ca.key, "-CAcreateserial",
         "-days", "30", "-extfile", ext, "-out", f.cert});
  return f;
}

// A program running beside the test, stopped (SIGTERM, then SIGKILL) when it goes away.
// Its output goes to `log` so failures can show it.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const std::filesystem::path& log,
                    const std::vector<std::string>& env = {})
      : log_(log) {
    pid_ = fork();
    if (pid_ == 0) {
      // The child leads a process group of its own, so that Stop() can signal it together with the
      // processes it starts, without reaching the test.
      setpgid(0, 0);
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      // putenv keeps the pointer and makes no copy. The strings live in the child's copy of `env`,
      // which lasts until execvp replaces the program.
      for (const auto& kv : env) putenv(const_cast<char*>(kv.c_str()));
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      // Reached only if execvp fails. _exit skips the exit handlers and stream buffers inherited
      // from the test, and Wait() then returns 127.
      _exit(127);
    }
  }
  ~BackgroundProcess() { Stop(); }
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string Output() const { return ReadFile(log_); }
  void Signal(int sig) {
    // The check matters because kill with -1 would signal every process the user may signal.
    // Unlike Stop(), this reaches the process alone and not its group.
    if (pid_ > 0) kill(pid_, sig);
  }
  // Waits up to `limit` for the process to end; returns its exit status or -1.
  int Wait(std::chrono::milliseconds limit) {
    int status = -1;
    bool ended = WaitFor(
        [&] {
          // Already reaped: waitpid can't report the status again, so the one kept in exit_ is
          // returned.
          if (pid_ <= 0) return true;
          pid_t r = waitpid(pid_, &status, WNOHANG);
          if (r == pid_) {
            // Once reaped, the number may be given to another process, so it is forgotten to keep
            // later signals from it.
            pid_ = -1;
            exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return true;
          }
          return false;
        },
        limit);
    return ended ? exit_ : -1;
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    // Wait() returns -1 both on a timeout and for a process ended by a signal. Only a pid_ that is
    // still positive means that it is running.
    if (Wait(std::chrono::seconds(5)) == -1 && pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int exit_ = -1;
  std::filesystem::path log_;
};

// A TCP port that was free a moment ago on 127.0.0.1.
inline int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at 0, so the kernel picks a free one and getsockname reads it back.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Whether something accepts TCP connections on host:port (IPv4 or IPv6 literal).
inline bool Accepting(const std::string& host, int port) {
  sockaddr_storage ss{};
  socklen_t len;
  int family = host.find(':') == std::string::npos ? AF_INET : AF_INET6;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    len = sizeof *a;
  }
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A successful probe is a real connection, closed at once without data, and the server under
  // test will see it.
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  close(fd);
  return ok;
}

}  // namespace tavelo::testing
