/*
 * Creates, runs and removes a private PostgreSQL server. The constructor makes a folder owned by
 * the postgres user, runs initdb there and starts the server on a probed port; after that, Sql and
 * Dsn reach it over loopback. Server commands and psql all go through AsPostgres, which needs the
 * right to switch users.
 */
#include "testutil/pg_cluster.h"

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <stdexcept>

#include "testutil/testutil.h"

namespace tavelo::testing {

namespace {

const std::string kBin = "/usr/lib/postgresql/15/bin/";

}  // namespace

// Binding with sin_port left at 0 makes the kernel choose a port, which getsockname reads back.
// The socket is closed before returning so that the server can bind the port itself.
int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

namespace {

ProgramResult AsPostgres(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"runuser", "-u", "postgres", "--"});
  RunOptions o;
  o.timeout = std::chrono::seconds(60);
  // The caller's working directory may be closed to the postgres user; "/" is not.
  o.cwd = "/";
  return Run(argv, o);
}

}  // namespace

PgCluster::PgCluster() {
  std::mt19937_64 rng(std::random_device{}());
  dir_ = std::filesystem::temp_directory_path() /
         ("tavelo-pg-" + std::to_string(::getpid()) + "-" + std::to_string(rng() % 1000000));
  std::filesystem::create_directories(dir_);
  const passwd* pw = ::getpwnam("postgres");
  // The folder was created by the calling user, but initdb runs as postgres and must be able to
  // create "data" in it.
  if (pw == nullptr || ::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
    throw std::runtime_error("no postgres user to own " + dir_.string());
  }
  auto init = AsPostgres({kBin + "initdb", "-D", (dir_ / "data").string(), "--auth=trust", "-U",
                          "postgres", "-E", "UTF8", "--no-locale"});
  if (init.exit_code != 0) throw std::runtime_error("initdb: " + init.out + init.err);
  // Another process may take the port between the probe and the start: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Each attempt probes anew, so a port lost to another process is not simply tried again.
    port_ = FreeLoopbackPort();
    // -w makes pg_ctl wait until the server accepts connections, for at most 30 seconds, which
    // stays below AsPostgres's limit of 60. The durability settings are off because the data never
    // has to survive a crash.
    auto start = AsPostgres({kBin + "pg_ctl", "-D", (dir_ / "data").string(), "-l",
                             (dir_ / "log").string(), "-w", "-t", "30", "-o",
                             "-c listen_addresses=127.0.0.1 -p " + std::to_string(port_) +
                                 " -c unix_socket_directories=" + dir_.string() +
                                 " -c fsync=off -c full_page_writes=off -c synchronous_commit=off",
                             "start"});
    if (start.exit_code == 0) return;
  }
  throw std::runtime_error("pg_ctl start failed: " + ReadFile(dir_ / "log"));
}

PgCluster::~PgCluster() {
  // An immediate stop skips the shutdown checkpoint, and -w holds back the removal until the
  // server is gone. The error_code overload keeps a failed removal from throwing in the
  // destructor.
  AsPostgres({kBin + "pg_ctl", "-D", (dir_ / "data").string(), "-m", "immediate", "-w", "stop"});
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string PgCluster::Dsn(const std::string& database, const std::string& user) const {
  return "host=127.0.0.1 port=" + std::to_string(port_) + " user=" + user + " dbname=" + database;
}

std::string PgCluster::Sql(const std::string& database, const std::string& sql) const {
  // -X ignores any psqlrc file. Several statements in one -c string run as a single transaction
  // unless they contain their own BEGIN and COMMIT.
  auto r = AsPostgres({kBin + "psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-At", "-h", "127.0.0.1",
                       "-p", std::to_string(port_), "-d", database, "-c", sql});
  if (r.exit_code != 0) throw std::runtime_error("psql: " + sql + ": " + r.err);
  return r.out;
}

std::string PgCluster::NewDatabase(const std::string& owner) {
  const std::string name = "t" + std::to_string(++databases_);
  // CREATE DATABASE cannot run inside a transaction block, so it has to be the only statement.
  // `owner` is inserted unquoted and must be a plain role name.
  Sql("postgres", "CREATE DATABASE " + name + " OWNER " + owner);
  return name;
}

}  // namespace tavelo::testing
