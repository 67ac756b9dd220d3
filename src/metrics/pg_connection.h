// The libpq adapter of the metric store: a connection string read once (with the safe
// defaults the agent adds), one connection driven without blocking so every call ends at its
// deadline or when its stop token fires, statements sent as one pipeline, and the small pool
// the store draws its connections from. Nothing outside these two files sees libpq.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

struct pg_conn;
struct pg_result;

namespace tavelo::metrics {

// A call gives up at `at`, or as soon as `stop` is requested.
struct PgDeadline {
  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::time_point::max();
  std::stop_token stop;

  static PgDeadline After(std::chrono::steady_clock::duration d, std::stop_token stop = {}) {
    return {std::chrono::steady_clock::now() + d, std::move(stop)};
  }
};

// Connection keywords and values as libpq takes them.
struct PgConnParams {
  std::vector<std::pair<std::string, std::string>> options;

  // The value given for `key`, or nothing.
  std::optional<std::string> Get(std::string_view key) const;
};

// Reads a connection string in either form libpq accepts (key=value or postgres:// URL).
// Adds client_encoding UTF8, and sslmode verify-full when a host other than this machine is
// named and neither the string nor PGSSLMODE chooses a mode: the password must never travel
// in the clear by default. A string that does not parse gives "invalid connection string"
// without libpq's detail, which may quote the password.
Result<PgConnParams> ParsePgConnectionString(std::string_view dsn);

// Parameters in text form; nothing stands for NULL.
using PgParams = std::vector<std::optional<std::string>>;
// Rows of a result, every value in text form; nothing stands for NULL.
using PgRows = std::vector<std::vector<std::optional<std::string>>>;

// One statement of a pipeline.
struct PgStep {
  enum class Kind { kQuery, kPrepare, kExecPrepared };
  Kind kind = Kind::kQuery;
  std::string text;     // SQL for kQuery and kPrepare, the statement name for kExecPrepared
  std::string name;     // the statement name for kPrepare
  PgParams params;      // kQuery and kExecPrepared
  int param_count = 0;  // kPrepare
};

// What became of one step: done, failed with the server's error (its SQLSTATE as the code),
// or not run because an earlier step of the same pipeline failed.
struct PgStepOutcome {
  std::optional<Error> error;
  bool aborted = false;
  bool ok() const { return !error && !aborted; }
};

// SQL errors carry the server's SQLSTATE as their code; the first two characters name its
// class ("22" data exception, "23" integrity constraint, "42" access rule or syntax...).
std::string_view SqlStateClass(const Error& e);

// One server connection. Not shared between threads: the pool hands it to one user at a time.
class PgConnection {
 public:
  static Result<std::unique_ptr<PgConnection>> Connect(const PgConnParams& params,
                                                       const PgDeadline& deadline);
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // Runs one statement and returns its rows (none for a command).
  Result<PgRows> Exec(std::string_view sql, const PgParams& params, const PgDeadline& deadline);
  // Sends every step, then one sync, and reads every outcome: one round trip for the lot.
  // Fails as a whole only when the connection does; a failing statement fails its step and
  // aborts the steps after it.
  Result<std::vector<PgStepOutcome>> Pipeline(std::span<const PgStep> steps,
                                              const PgDeadline& deadline);

  // Connected, not broken by a timeout, and outside any transaction.
  bool Idle() const;
  // The pool closes this connection instead of lending it again.
  void MarkBroken() { broken_ = true; }
  std::chrono::steady_clock::time_point Created() const { return created_; }

 private:
  explicit PgConnection(pg_conn* conn);
  // Waits until the socket is ready for what is asked; fails at the deadline or on stop.
  Result<void> Wait(bool read, bool write, const PgDeadline& deadline);
  Result<void> FlushOutput(const PgDeadline& deadline);
  // The next result of the current query, or null at its end (owned by the caller).
  Result<pg_result*> NextResult(const PgDeadline& deadline);
  Error Broken(Error e);

  pg_conn* conn_;
  base::UniqueFd wake_;  // eventfd written when a waiting call's stop token fires
  bool broken_ = false;
  std::chrono::steady_clock::time_point created_;
};

// A pool of connections to one server: at most `max_open` open, at most `max_idle` kept
// between uses, none reused past `max_lifetime`. Connections are opened on demand.
class PgPool {
 public:
  struct Limits {
    int max_open = 10;
    int max_idle = 5;
    std::chrono::steady_clock::duration max_lifetime = std::chrono::minutes(5);
  };

  // A connection lent out; back to the pool when the lease ends, closed instead when it is
  // no longer idle (broken, or left inside a transaction).
  class Lease {
   public:
    Lease(Lease&& o) noexcept : pool_(std::exchange(o.pool_, nullptr)), conn_(std::move(o.conn_)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();
    PgConnection* operator->() { return conn_.get(); }
    PgConnection& operator*() { return *conn_; }

   private:
    friend class PgPool;
    Lease(PgPool* pool, std::unique_ptr<PgConnection> conn) : pool_(pool), conn_(std::move(conn)) {}
    PgPool* pool_;
    std::unique_ptr<PgConnection> conn_;
  };

  // Reads the connection string; connects to nothing yet.
  static Result<std::unique_ptr<PgPool>> Open(std::string_view dsn, Limits limits);
  static Result<std::unique_ptr<PgPool>> Open(std::string_view dsn) { return Open(dsn, {}); }
  ~PgPool();

  // An idle connection, else a new one, waiting for a lease to end while `max_open` are out.
  Result<Lease> Acquire(const PgDeadline& deadline);
  // Succeeds when a connection to the server can be had within the deadline.
  Result<void> Ping(const PgDeadline& deadline);
  // Closes the idle connections; every later Acquire fails. Leases still out close on return.
  Result<void> Close();

 private:
  PgPool(PgConnParams params, Limits limits) : params_(std::move(params)), limits_(limits) {}
  void Return(std::unique_ptr<PgConnection> conn);

  const PgConnParams params_;
  const Limits limits_;
  std::mutex mu_;  // guards idle_, open_, closed_
  std::condition_variable cv_;
  std::deque<std::unique_ptr<PgConnection>> idle_;
  int open_ = 0;  // idle and lent out
  bool closed_ = false;
};

}  // namespace tavelo::metrics
