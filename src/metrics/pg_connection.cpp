// Every connection runs in libpq's non-blocking mode: a call sends, then waits in poll() on the
// server socket and an eventfd that the caller's stop token writes, so no call outlives its
// deadline. A connection that timed out mid-statement is marked broken and never reused.
#include "metrics/pg_connection.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/net/ip_addr.h"
#include "base/shared_library.h"
#include "base/text.h"

namespace tavelo::metrics {

namespace {

// libpq is opened when a connection string is first read, not linked: only an agent that keeps
// its metrics in PostgreSQL maps it and the libraries it pulls in (Kerberos, LDAP, SASL).
constexpr const char* kLibrary = "libpq.so.5";

// The types come from libpq-fe.h through decltype, which names the functions without making the
// linker look for them, so the header is needed to build and the library only to run. A newly used
// libpq function needs both a field here and its Bind in Load; a field without one stays null
// until it is called.
struct LibPq {
  base::SharedLibrary lib;
  decltype(&PQclear) clear = nullptr;
  decltype(&PQconnectPoll) connectPoll = nullptr;
  decltype(&PQconnectStartParams) connectStartParams = nullptr;
  decltype(&PQconninfoFree) conninfoFree = nullptr;
  decltype(&PQconninfoParse) conninfoParse = nullptr;
  decltype(&PQconsumeInput) consumeInput = nullptr;
  decltype(&PQenterPipelineMode) enterPipelineMode = nullptr;
  decltype(&PQerrorMessage) errorMessage = nullptr;
  decltype(&PQexitPipelineMode) exitPipelineMode = nullptr;
  decltype(&PQfinish) finish = nullptr;
  decltype(&PQflush) flush = nullptr;
  decltype(&PQfreemem) freemem = nullptr;
  decltype(&PQgetResult) getResult = nullptr;
  decltype(&PQgetisnull) getisnull = nullptr;
  decltype(&PQgetlength) getlength = nullptr;
  decltype(&PQgetvalue) getvalue = nullptr;
  decltype(&PQisBusy) isBusy = nullptr;
  decltype(&PQnfields) nfields = nullptr;
  decltype(&PQntuples) ntuples = nullptr;
  decltype(&PQpipelineStatus) pipelineStatus = nullptr;
  decltype(&PQpipelineSync) pipelineSync = nullptr;
  decltype(&PQresultErrorField) resultErrorField = nullptr;
  decltype(&PQresultErrorMessage) resultErrorMessage = nullptr;
  decltype(&PQresultStatus) resultStatus = nullptr;
  decltype(&PQsendPrepare) sendPrepare = nullptr;
  decltype(&PQsendQueryParams) sendQueryParams = nullptr;
  decltype(&PQsendQueryPrepared) sendQueryPrepared = nullptr;
  decltype(&PQsetNoticeProcessor) setNoticeProcessor = nullptr;
  decltype(&PQsetnonblocking) setnonblocking = nullptr;
  decltype(&PQsocket) socket = nullptr;
  decltype(&PQstatus) status = nullptr;
  decltype(&PQtransactionStatus) transactionStatus = nullptr;

  // The whole list of Bind calls runs before the loop looks at a result, and the first failure is
  // returned. A library that lacks even one function, say one too old for pipeline mode, is thus
  // refused at load time and not in the middle of a flush.
  static Result<std::unique_ptr<LibPq>> Load() {
    auto lib = base::SharedLibrary::Open(kLibrary);
    if (!lib) return std::unexpected(lib.error());
    // Aggregate initialisation hands the library to the first member, so lib has to stay declared
    // first; the pointers start null and are filled by Bind.
    auto api = std::unique_ptr<LibPq>(new LibPq{std::move(*lib)});
    for (auto r : {api->lib.Bind("PQclear", api->clear),
                   api->lib.Bind("PQconnectPoll", api->connectPoll),
                   api->lib.Bind("PQconnectStartParams", api->connectStartParams),
                   api->lib.Bind("PQconninfoFree", api->conninfoFree),
                   api->lib.Bind("PQconninfoParse", api->conninfoParse),
                   api->lib.Bind("PQconsumeInput", api->consumeInput),
                   api->lib.Bind("PQenterPipelineMode", api->enterPipelineMode),
                   api->lib.Bind("PQerrorMessage", api->errorMessage),
                   api->lib.Bind("PQexitPipelineMode", api->exitPipelineMode),
                   api->lib.Bind("PQfinish", api->finish),
                   api->lib.Bind("PQflush", api->flush),
                   api->lib.Bind("PQfreemem", api->freemem),
                   api->lib.Bind("PQgetResult", api->getResult),
                   api->lib.Bind("PQgetisnull", api->getisnull),
                   api->lib.Bind("PQgetlength", api->getlength),
                   api->lib.Bind("PQgetvalue", api->getvalue),
                   api->lib.Bind("PQisBusy", api->isBusy),
                   api->lib.Bind("PQnfields", api->nfields),
                   api->lib.Bind("PQntuples", api->ntuples),
                   api->lib.Bind("PQpipelineStatus", api->pipelineStatus),
                   api->lib.Bind("PQpipelineSync", api->pipelineSync),
                   api->lib.Bind("PQresultErrorField", api->resultErrorField),
                   api->lib.Bind("PQresultErrorMessage", api->resultErrorMessage),
                   api->lib.Bind("PQresultStatus", api->resultStatus),
                   api->lib.Bind("PQsendPrepare", api->sendPrepare),
                   api->lib.Bind("PQsendQueryParams", api->sendQueryParams),
                   api->lib.Bind("PQsendQueryPrepared", api->sendQueryPrepared),
                   api->lib.Bind("PQsetNoticeProcessor", api->setNoticeProcessor),
                   api->lib.Bind("PQsetnonblocking", api->setnonblocking),
                   api->lib.Bind("PQsocket", api->socket),
                   api->lib.Bind("PQstatus", api->status),
                   api->lib.Bind("PQtransactionStatus", api->transactionStatus)}) {
      if (!r) return std::unexpected(r.error());
    }
    return api;
  }
};

// A pool may still be closing at exit, so libpq stays loaded.
Result<const LibPq*> LoadPq() { return base::LoadOnce<LibPq>(); }

// For code that runs only on a connection or its results: the load succeeded before either
// could exist.
const LibPq& Pq() { return **LoadPq(); }

// libpq's messages end with a line feed and put hints on tab-indented lines.
std::string OneLine(std::string_view text) {
  std::string out;
  // Remembers that a run of breaks or tabs was passed, and the next other character turns the
  // whole run into one space: "a\n\tb" becomes "a b". Nothing is added after a space that is
  // already there.
  bool gap = false;
  for (char c : base::TrimSpace(text)) {
    if (c == '\n' || c == '\t' || c == '\r') {
      gap = true;
      continue;
    }
    if (gap && !out.empty() && out.back() != ' ') out += ' ';
    gap = false;
    out += c;
  }
  return out;
}

// Copies the text at once, because libpq's message belongs to the connection and changes with
// later calls. Callers build this error before the connection is closed.
Error ConnError(const PGconn* conn) { return Error(OneLine(Pq().errorMessage(conn))); }

// Takes the server's primary message without detail or hint, and the SQLSTATE as the code that
// SqlStateClass reads later. A result that libpq made itself, as on a lost connection, may carry
// neither field; then the full message is used and the code is empty.
Error ResultError(const PGresult* r) {
  const char* primary = Pq().resultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* state = Pq().resultErrorField(r, PG_DIAG_SQLSTATE);
  return Error(primary != nullptr ? std::string(primary) : OneLine(Pq().resultErrorMessage(r)),
               state != nullptr ? state : "");
}

struct ResultDeleter {
  void operator()(PGresult* r) const { Pq().clear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// A host entry that reaches this machine only: a Unix socket folder, localhost or loopback.
bool IsLocalHost(std::string_view host) {
  // An empty entry leaves the choice to libpq, which takes its default, and a leading "@" names an
  // abstract Unix socket; both count as local. A name other than localhost counts as remote, even
  // if it happens to lead back to this machine.
  host = base::TrimSpace(host);
  if (host.empty() || host.front() == '/' || host.front() == '@') return true;
  if (base::EqualFoldASCII(host, "localhost")) return true;
  auto ip = base::IPAddr::Parse(host);
  return ip.has_value() && ip->IsLoopback();
}

// Borrows the strings of params, which must stay alive and unchanged until the send call returns;
// libpq has copied them by then. A null pointer is sent as SQL NULL. Text parameters end at their
// first zero byte, so a value holding one would arrive cut short.
struct ParamArrays {
  std::vector<const char*> values;
  explicit ParamArrays(const PgParams& params) {
    values.reserve(params.size());
    for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  }
};

}  // namespace

std::optional<std::string> PgConnParams::Get(std::string_view key) const {
  for (const auto& [k, v] : options) {
    if (k == key) return v;
  }
  return std::nullopt;
}

Result<PgConnParams> ParsePgConnectionString(std::string_view dsn) {
  // Pq() dereferences the load result without a check, so a library that cannot be loaded has to
  // be reported here, before its first use.
  if (auto api = LoadPq(); !api) return std::unexpected(api.error());
  char* err = nullptr;
  PQconninfoOption* opts = Pq().conninfoParse(std::string(dsn).c_str(), &err);
  if (opts == nullptr) {
    // The message is freed unread. It may be null when libpq ran out of memory, and freeing null
    // does nothing.
    Pq().freemem(err);
    return fail("invalid connection string");
  }
  PgConnParams out;
  // The array holds an entry for each keyword libpq knows and ends at a null keyword; a null val
  // marks one that the string did not set.
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val != nullptr) out.options.emplace_back(o->keyword, o->val);
  }
  Pq().conninfoFree(opts);

  // An encoding given in the string is dropped and not kept beside the new one, so the keyword
  // stands in the list once.
  std::erase_if(out.options, [](const auto& kv) { return kv.first == "client_encoding"; });
  out.options.emplace_back("client_encoding", "UTF8");

  if (!out.Get("sslmode") && std::getenv("PGSSLMODE") == nullptr) {
    // The address dialled is hostaddr when given, else host (each a comma-separated list).
    std::optional<std::string> target = out.Get("hostaddr");
    if (!target || target->empty()) target = out.Get("host");
    // With no host in the string libpq turns to the environment, so the same two variables are
    // read here. If they are unset too, target stays empty and the connection counts as local.
    if (!target || target->empty()) {
      if (const char* env = std::getenv("PGHOSTADDR")) target = env;
      if ((!target || target->empty()) && std::getenv("PGHOST") != nullptr)
        target = std::getenv("PGHOST");
    }
    bool remote = false;
    if (target) {
      for (std::string_view h : base::Split(*target, ',')) remote = remote || !IsLocalHost(h);
    }
    if (remote) out.options.emplace_back("sslmode", "verify-full");
  }
  return out;
}

// An SQLSTATE has five characters, so "23505" gives "23". A code of any other length is not one
// and gives an empty class, which equals none of the classes a caller compares with.
std::string_view SqlStateClass(const Error& e) {
  return e.code().size() == 5 ? e.code().substr(0, 2) : std::string_view();
}

// ---- PgConnection ----

PgConnection::PgConnection(pg_conn* conn)
    : conn_(conn),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      created_(std::chrono::steady_clock::now()) {}

PgConnection::~PgConnection() { Pq().finish(conn_); }

Result<std::unique_ptr<PgConnection>> PgConnection::Connect(const PgConnParams& params,
                                                            const PgDeadline& deadline) {
  if (auto api = LoadPq(); !api) return std::unexpected(api.error());
  // These arrays point into params and end with a null keyword, which is how libpq finds their
  // length.
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : params.options) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  // The final 0 makes libpq take dbname as a plain name. Otherwise a dbname that looks like a
  // connection string would be expanded and could override the options set here.
  PGconn* raw = Pq().connectStartParams(keys.data(), values.data(), 0);
  if (raw == nullptr) return fail("out of memory");
  // From here conn owns raw, so each return below also finishes it. libpq wants that even for a
  // connection that failed to start.
  std::unique_ptr<PgConnection> conn(new PgConnection(raw));
  if (!conn->wake_.valid()) return fail(Error(std::strerror(errno)), "eventfd");
  if (Pq().status(raw) == CONNECTION_BAD) return std::unexpected(ConnError(raw));
  // Notices ("relation already exists, skipping") would go to standard error, which is not
  // the agent's log.
  Pq().setNoticeProcessor(
      raw, [](void*, const char*) {}, nullptr);
  // The first step after PQconnectStart is to wait until the socket is writable.
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  // connectPoll says after each step which direction to wait for next. One deadline covers the
  // whole handshake, including further hosts of a list.
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return std::unexpected(ConnError(raw));
    if (auto w = conn->Wait(st == PGRES_POLLING_READING, st == PGRES_POLLING_WRITING, deadline);
        !w) {
      return std::unexpected(w.error());
    }
    st = Pq().connectPoll(raw);
  }
  // Until now only connectPoll was used, which does not block on the socket. From here a send that
  // finds the socket full leaves the rest queued in libpq, and FlushOutput must push it out.
  if (Pq().setnonblocking(raw, 1) != 0) return std::unexpected(ConnError(raw));
  return conn;
}

// The pool asks this both when it lends and when it takes back. An open transaction or a pipeline
// left on would leak into the next user's statements. The status is what libpq last saw: a server
// that has since gone away shows up only at the next use.
bool PgConnection::Idle() const {
  return !broken_ && Pq().status(conn_) == CONNECTION_OK &&
         Pq().transactionStatus(conn_) == PQTRANS_IDLE &&
         Pq().pipelineStatus(conn_) == PQ_PIPELINE_OFF;
}

// Once an exchange breaks off halfway, late results could be taken for the answer to the next
// statement, so the connection is given up. The error is passed through so that a caller can mark
// and return in one expression.
Error PgConnection::Broken(Error e) {
  broken_ = true;
  return e;
}

Result<void> PgConnection::Wait(bool read, bool write, const PgDeadline& deadline) {
  const int wake_fd = wake_.get();
  // If the stop was requested before this line, the constructor runs the callback at once on this
  // thread, so an early request is noticed as well. The callback only writes to the eventfd, which
  // wakes poll() from whatever thread asked for the stop.
  std::stop_callback on_stop(deadline.stop, [wake_fd] {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  });
  const short events = static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0));
  for (;;) {
    if (deadline.stop.stop_requested()) {
      uint64_t drained;
      [[maybe_unused]] auto n = ::read(wake_fd, &drained, sizeof drained);
      return fail("canceled");
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline.at) return fail("timeout: the database did not answer in time");
    // Rounded up, because 0.4 ms cut to 0 would make poll() return immediately and the loop spin
    // until the deadline. Without a deadline the remainder is far beyond an int, so the wait is
    // capped at a minute and the loop simply goes round again.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline.at - now).count();
    const int timeout = static_cast<int>(std::min<int64_t>(left, 60'000));
    // The socket is asked for on each turn and not kept, since libpq may open another one while it
    // is connecting.
    pollfd fds[2] = {{Pq().socket(conn_), events, 0}, {wake_fd, POLLIN, 0}};
    const int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error(std::strerror(errno)), "poll");
    }
    // poll() reports errors and hang-ups even when they were not asked for. They count as ready
    // too, so the libpq call that follows finds the failure and words it. A wake-up by the eventfd
    // alone goes back to the stop check at the top.
    if (n > 0 && fds[0].revents != 0) return {};
  }
}

Result<void> PgConnection::FlushOutput(const PgDeadline& deadline) {
  for (;;) {
    // 0 means all is sent, 1 that some output is still queued, and a negative value that the
    // connection failed.
    const int r = Pq().flush(conn_);
    if (r == 0) return {};
    if (r < 0) return std::unexpected(Broken(ConnError(conn_)));
    // The server may be blocked writing results to us: read while waiting to write.
    if (auto w = Wait(true, true, deadline); !w) return std::unexpected(Broken(w.error()));
    // Harmless when the wait ended for writing only: with nothing to read, this still succeeds.
    if (Pq().consumeInput(conn_) == 0) return std::unexpected(Broken(ConnError(conn_)));
  }
}

Result<pg_result*> PgConnection::NextResult(const PgDeadline& deadline) {
  // getResult would block without regard to the deadline while isBusy holds, so input is gathered
  // here under Wait until a whole result is there.
  while (Pq().isBusy(conn_) != 0) {
    if (auto w = Wait(true, false, deadline); !w) return std::unexpected(Broken(w.error()));
    if (Pq().consumeInput(conn_) == 0) return std::unexpected(Broken(ConnError(conn_)));
  }
  return Pq().getResult(conn_);
}

Result<PgRows> PgConnection::Exec(std::string_view sql, const PgParams& params,
                                  const PgDeadline& deadline) {
  if (broken_) return fail("connection is broken");
  const ParamArrays p(params);
  // Without parameter types the server infers them from the statement. No lengths or formats means
  // text, and the last 0 asks for text results. The SQL is copied because a string_view need not
  // end in a zero byte.
  if (Pq().sendQueryParams(conn_, std::string(sql).c_str(), static_cast<int>(params.size()),
                           nullptr, p.values.data(), nullptr, nullptr, 0) == 0) {
    return std::unexpected(Broken(ConnError(conn_)));
  }
  if (auto f = FlushOutput(deadline); !f) return std::unexpected(f.error());
  PgRows rows;
  std::optional<Error> error;
  for (;;) {
    auto next = NextResult(deadline);
    if (!next) return std::unexpected(next.error());
    ResultPtr r(*next);
    // Only the null result ends the query. libpq refuses a new statement before that, so reading
    // goes on even after an error.
    if (!r) break;
    switch (Pq().resultStatus(r.get())) {
      case PGRES_TUPLES_OK: {
        const int n = Pq().ntuples(r.get()), cols = Pq().nfields(r.get());
        for (int i = 0; i < n; ++i) {
          auto& row = rows.emplace_back();
          for (int c = 0; c < cols; ++c) {
            // getvalue gives an empty string for NULL, so only this check tells the two apart.
            // Values are copied because clearing the result frees them.
            if (Pq().getisnull(r.get(), i, c) != 0) {
              row.emplace_back();
            } else {
              row.emplace_back(std::string(Pq().getvalue(r.get(), i, c),
                                           static_cast<size_t>(Pq().getlength(r.get(), i, c))));
            }
          }
        }
        break;
      }
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY:
        break;
      default:
        if (!error) error = ResultError(r.get());
    }
  }
  if (error) return std::unexpected(*error);
  return rows;
}

Result<std::vector<PgStepOutcome>> PgConnection::Pipeline(std::span<const PgStep> steps,
                                                          const PgDeadline& deadline) {
  if (broken_) return fail("connection is broken");
  // Each failure from here to exitPipelineMode marks the connection broken, so one stuck in
  // pipeline mode is never lent again.
  if (Pq().enterPipelineMode(conn_) == 0) return std::unexpected(Broken(ConnError(conn_)));
  size_t sent = 0;
  for (const PgStep& s : steps) {
    int ok = 0;
    switch (s.kind) {
      case PgStep::Kind::kQuery: {
        const ParamArrays p(s.params);
        ok = Pq().sendQueryParams(conn_, s.text.c_str(), static_cast<int>(s.params.size()), nullptr,
                                  p.values.data(), nullptr, nullptr, 0);
        break;
      }
      case PgStep::Kind::kPrepare:
        ok = Pq().sendPrepare(conn_, s.name.c_str(), s.text.c_str(), s.param_count, nullptr);
        break;
      case PgStep::Kind::kExecPrepared: {
        const ParamArrays p(s.params);
        ok = Pq().sendQueryPrepared(conn_, s.text.c_str(), static_cast<int>(s.params.size()),
                                    p.values.data(), nullptr, nullptr, 0);
        break;
      }
    }
    if (ok == 0) return std::unexpected(Broken(ConnError(conn_)));
    // Keep the socket moving so neither side's buffers fill while the rest is queued.
    if (++sent % 64 == 0) {
      // A result of 1 is fine here: what the socket did not take waits for a later round or for
      // FlushOutput.
      if (Pq().flush(conn_) < 0 || Pq().consumeInput(conn_) == 0)
        return std::unexpected(Broken(ConnError(conn_)));
    }
  }
  // The sync is where the server picks up again after a failed step; it skips the steps in between
  // and reports them as aborted.
  if (Pq().pipelineSync(conn_) == 0) return std::unexpected(Broken(ConnError(conn_)));
  if (auto f = FlushOutput(deadline); !f) return std::unexpected(f.error());

  // Results arrive in sending order, so outcome i belongs to step i. insertBatch relies on this to
  // find the row behind a failure.
  std::vector<PgStepOutcome> outcomes(steps.size());
  for (PgStepOutcome& out : outcomes) {
    // Each step gives one result followed by a null that ends it.
    auto next = NextResult(deadline);
    if (!next) return std::unexpected(next.error());
    ResultPtr r(*next);
    if (!r) return std::unexpected(Broken(Error("pipeline ended early")));
    switch (Pq().resultStatus(r.get())) {
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK:
      case PGRES_EMPTY_QUERY:
        break;
      case PGRES_PIPELINE_ABORTED:
        out.aborted = true;
        break;
      default:
        out.error = ResultError(r.get());
    }
    auto end = NextResult(deadline);
    if (!end) return std::unexpected(end.error());
    // No ResultPtr holds this one, so it is cleared by hand.
    if (*end != nullptr) {
      Pq().clear(*end);
      return std::unexpected(Broken(Error("unexpected extra result in pipeline")));
    }
  }
  // The sync result comes alone, with no null after it, and must be read before pipeline mode can
  // be left.
  auto sync = NextResult(deadline);
  if (!sync) return std::unexpected(sync.error());
  ResultPtr s(*sync);
  if (!s || Pq().resultStatus(s.get()) != PGRES_PIPELINE_SYNC) {
    return std::unexpected(Broken(Error("pipeline lost its sync point")));
  }
  if (Pq().exitPipelineMode(conn_) == 0) return std::unexpected(Broken(ConnError(conn_)));
  return outcomes;
}

// ---- PgPool ----

PgPool::Lease::~Lease() {
  // A lease that was moved from has no pool and returns nothing. Return runs on the pool, so a
  // lease must end before the pool is destroyed.
  if (pool_ != nullptr && conn_) pool_->Return(std::move(conn_));
}

Result<std::unique_ptr<PgPool>> PgPool::Open(std::string_view dsn, Limits limits) {
  auto params = ParsePgConnectionString(dsn);
  if (!params) return std::unexpected(params.error());
  return std::unique_ptr<PgPool>(new PgPool(std::move(*params), limits));
}

PgPool::~PgPool() { Close(); }

Result<PgPool::Lease> PgPool::Acquire(const PgDeadline& deadline) {
  {
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_) return fail("database is closed");
      const auto now = std::chrono::steady_clock::now();
      // Return appends at the back and this takes from the front, so idle connections are used in
      // turn. The queue is looked at afresh after each stale one, because the lock was released
      // meanwhile.
      while (!idle_.empty()) {
        std::unique_ptr<PgConnection> c = std::move(idle_.front());
        idle_.pop_front();
        if (now - c->Created() < limits_.max_lifetime && c->Idle())
          return Lease(this, std::move(c));
        --open_;
        lock.unlock();
        c.reset();  // closing talks to the server: not under the lock
        lock.lock();
      }
      if (open_ < limits_.max_open) break;
      if (deadline.at == std::chrono::steady_clock::time_point::max()) {
        cv_.wait(lock);
      } else if (cv_.wait_until(lock, deadline.at) == std::cv_status::timeout) {
        return fail("timeout: no free database connection");
      }
    }
    // The slot is taken before connecting, which happens without the lock; otherwise callers
    // connecting at the same time could exceed max_open. A failed connect gives the slot back and
    // wakes one waiter.
    ++open_;
  }
  auto conn = PgConnection::Connect(params_, deadline);
  if (!conn) {
    std::lock_guard lock(mu_);
    --open_;
    cv_.notify_one();
    return std::unexpected(conn.error());
  }
  return Lease(this, std::move(*conn));
}

void PgPool::Return(std::unique_ptr<PgConnection> conn) {
  std::unique_lock lock(mu_);
  const bool keep = !closed_ && conn->Idle() && static_cast<int>(idle_.size()) < limits_.max_idle &&
                    std::chrono::steady_clock::now() - conn->Created() < limits_.max_lifetime;
  if (keep) {
    idle_.push_back(std::move(conn));
  } else {
    --open_;
    lock.unlock();
    conn.reset();
    lock.lock();
  }
  // Either way one waiter can go on, with the idle connection or with the slot that was freed.
  cv_.notify_one();
}

Result<void> PgPool::Ping(const PgDeadline& deadline) {
  auto lease = Acquire(deadline);
  if (!lease) return std::unexpected(lease.error());
  // A connection from the idle queue may have died unnoticed, so only an answered statement proves
  // that the server is there.
  if (auto r = (*lease)->Exec("SELECT 1", {}, deadline); !r) return std::unexpected(r.error());
  return {};
}

Result<void> PgPool::Close() {
  // Declared outside the locked block so that the connections are closed after the lock is
  // released.
  std::deque<std::unique_ptr<PgConnection>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Connections still lent out stay counted until Return closes them. A second Close, as from
    // the destructor, finds nothing left to do.
    open_ -= static_cast<int>(idle_.size());
    idle.swap(idle_);
    cv_.notify_all();
  }
  return {};
}

}  // namespace tavelo::metrics
