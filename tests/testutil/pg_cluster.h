// A throw-away PostgreSQL 15 server for tests and benchmarks: initdb and pg_ctl run as the
// "postgres" user on a fresh folder, listening on 127.0.0.1 on a port of its own, with fsync
// off. Stopped and removed when the object goes away.
#pragma once

#include <filesystem>
#include <string>

namespace tavelo::testing {

// A loopback TCP port the kernel has just handed out (free unless someone races for it).
int FreeLoopbackPort();

class PgCluster {
 public:
  // Throws std::runtime_error when the server cannot be made or started.
  PgCluster();
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  int port() const { return port_; }
  // A connection string for `database` as `user` (the superuser "postgres" by default).
  std::string Dsn(const std::string& database, const std::string& user = "postgres") const;
  // Runs SQL through psql as the superuser; returns the unaligned tuples-only output and
  // throws when psql fails.
  std::string Sql(const std::string& database, const std::string& sql) const;
  // A new empty database with a unique name, owned by `owner`.
  std::string NewDatabase(const std::string& owner = "postgres");

 private:
  std::filesystem::path dir_;
  int port_ = 0;
  int databases_ = 0;
};

}  // namespace tavelo::testing
