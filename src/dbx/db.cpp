#include "dbx/db.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "dbx/tx.h"
#include "tools/routine/routine.h"

namespace kd::dbx {

namespace {

// "name(value)" with a plain name and value; anything else is refused so that a data source name
// can never smuggle another statement into the connection set-up.
bool IsPlainPragma(std::string_view p) {
  auto open = p.find('(');
  // The npos test comes first because back() on an empty view is undefined.
  if (open == std::string_view::npos || open == 0 || p.back() != ')') return false;
  auto is_word = [](std::string_view s, bool allow_dash) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [allow_dash](unsigned char c) {
      return std::isalnum(c) || c == '_' || (allow_dash && c == '-');
    });
  };
  // For "busy_timeout(10000)", open is 12 and the size 19, so the name is the first 12 characters
  // and the value the 5 from position 13. A dash is allowed in the value only, which admits
  // negative numbers.
  return is_word(p.substr(0, open), false) &&
         is_word(p.substr(open + 1, p.size() - open - 2), true);
}

Result<std::vector<std::string>> ParsePragmas(std::string_view query) {
  std::vector<std::string> statements;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Skips the empty pieces left by a doubled or leading "&".
    if (param.empty()) continue;
    constexpr std::string_view kPrefix = "_pragma=";
    if (!param.starts_with(kPrefix)) {
      return Fail("unsupported data source parameter " + std::string(param));
    }
    std::string_view pragma = param.substr(kPrefix.size());
    if (!IsPlainPragma(pragma)) return Fail("invalid pragma " + std::string(pragma));
    statements.push_back("PRAGMA " + std::string(pragma));
  }
  return statements;
}

}  // namespace

const Error& ErrDBClosed() {
  static const Error error = Error::Sentinel("sql: database is closed");
  return error;
}

DB::Lease::Lease(std::shared_ptr<DB> db, std::unique_ptr<Connection> conn)
    : db_(std::move(db)), conn_(std::move(conn)) {}

DB::Lease::Lease(Lease&& other) noexcept = default;

DB::Lease::~Lease() {
  // A moved-from lease holds null pointers, so a connection goes back once however often its lease
  // was moved.
  if (db_ && conn_) db_->Release(std::move(conn_));
}

DB::DB(std::string path, std::vector<std::string> init_statements, bool closed)
    : path_(std::move(path)),
      init_statements_(std::move(init_statements)),
      settings_(std::make_shared<const ExecutorSettings>()),
      closed_(closed) {}

DB::~DB() {
  // Close leaves this pointer null, so the handle is not closed twice. No lock is needed: a
  // running background checkpoint holds a shared_ptr and would have kept the object alive.
  if (checkpointer_) sqlite3_close_v2(checkpointer_);
}

Result<std::shared_ptr<DB>> DB::Open(std::string_view dsn) {
  auto q = dsn.find('?');
  std::string path(dsn.substr(0, q));
  if (path.empty()) return Fail("missing database path");
  auto pragmas = ParsePragmas(q == std::string_view::npos ? "" : dsn.substr(q + 1));
  if (!pragmas) return Fail(pragmas.error());
  // The limit starts at 0 (none), so the Acquire below cannot wait. Its connection becomes the
  // pool's first idle one when the lease ends.
  std::shared_ptr<DB> db(new DB(std::move(path), std::move(*pragmas), false));
  // Connect once now so that a database that cannot be opened fails here, not on first use.
  auto lease = db->Acquire();
  if (!lease) return Fail(lease.error());
  return db;
}

std::shared_ptr<DB> DB::Closed() {
  static const std::shared_ptr<DB> closed(new DB("", {}, true));
  return closed;
}

void DB::SetMaxOpenConns(int n) {
  std::lock_guard lock(mu_);
  max_open_ = n;
  // A higher limit may let several waiters in at once; each checks the limit again. A lower one
  // closes nothing by itself.
  freed_.notify_all();
}

void DB::SetMaxIdleConns(int n) {
  // Declared before the lock, so it is destroyed after it and the connections close with mu_ free.
  // With 5 idle and n = 2, the three idle longest go.
  std::vector<std::unique_ptr<Connection>> surplus;
  std::lock_guard lock(mu_);
  max_idle_ = n;
  while (static_cast<int>(idle_.size()) > std::max(n, 0)) {
    surplus.push_back(std::move(idle_.front()));
    idle_.erase(idle_.begin());
    --open_;
  }
}

void DB::SetConnMaxIdleTime(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  max_idle_time_ = d;
}

void DB::UpdateSettings(const std::function<void(ExecutorSettings&)>& change) {
  // Settings are replaced whole, so queries keep the snapshot they started with.
  std::lock_guard lock(mu_);
  // Holding mu_ from load to store keeps two concurrent setters from losing each other's change.
  // The change function must not call anything that takes mu_.
  auto next = std::make_shared<ExecutorSettings>(*settings_.Load());
  change(*next);
  settings_.Store(std::move(next));
}

void DB::SetObservers(Observers observers) {
  UpdateSettings([&](ExecutorSettings& s) { s.observers = std::move(observers); });
}

void DB::SetSecretColumns(SecretColumnFunc fn) {
  UpdateSettings([&](ExecutorSettings& s) { s.secret_columns = std::move(fn); });
}

void DB::SetReadTimeout(std::chrono::milliseconds timeout) {
  UpdateSettings([&](ExecutorSettings& s) { s.read_timeout = timeout; });
}

void DB::SetContext(ContextPtr context) {
  UpdateSettings([&](ExecutorSettings& s) { s.context = std::move(context); });
}

std::shared_ptr<const ExecutorSettings> DB::Settings() const { return settings_.Load(); }

bool DB::IsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

int DB::OpenConnections() const {
  std::lock_guard lock(mu_);
  return open_;
}

int DB::IdleConnections() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(idle_.size());
}

namespace {

// Process-wide SQLite settings, applied once before the first connection: no memory statistics,
// whose global mutex every allocation of every connection would otherwise take.
void ConfigureSQLite() {
  static std::once_flag once;
  // SQLite accepts this option only before it is initialised, which the first open does.
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

}  // namespace

void DB::CheckpointInBackground() {
  // Set before the loop, so connections opened from now on get the hook in Connect while the idle
  // ones get it here. The hook replaces SQLite's automatic checkpoint.
  background_checkpoints_ = true;
  std::lock_guard lock(mu_);
  for (const auto& conn : idle_) sqlite3_wal_hook(conn->handle(), &DB::OnWALCommit, this);
}

// Called by SQLite after each commit of a connection of this handle, with the pages in the log.
int DB::OnWALCommit(void* arg, sqlite3* handle, const char* /*name*/, int pages) {
  auto* db = static_cast<DB*>(arg);
  // A log of 999 pages is left alone, 1000 schedules the background task, 16000 is checkpointed
  // right here. The flag is exchanged only past the lower limit, so at most one task is pending.
  if (pages >= kForcedCheckpointPages) {
    sqlite3_wal_checkpoint_v2(handle, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  } else if (pages >= kCheckpointPages && !db->checkpoint_scheduled_.exchange(true)) {
    // The weak pointer keeps a waiting task from prolonging the handle's life.
    routine::FireAndForget([weak = db->weak_from_this()] {
      if (auto db = weak.lock()) db->RunBackgroundCheckpoint();
    });
  }
  return SQLITE_OK;
}

void DB::RunBackgroundCheckpoint() {
  std::lock_guard lock(checkpoint_mu_);
  // Checked under checkpoint_mu_: Close marks the handle closed before it takes this mutex, so no
  // checkpointer is opened after Close has dropped it.
  if (!IsClosed()) {
    if (!checkpointer_) {
      sqlite3* handle = nullptr;
      // Without the create flag, a missing file fails here instead of being made anew.
      if (sqlite3_open_v2(path_.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        for (const auto& statement : init_statements_) {
          sqlite3_exec(handle, statement.c_str(), nullptr, nullptr, nullptr);
        }
        checkpointer_ = handle;
      } else {
        // SQLite usually returns a handle even when opening fails, and it must be closed. The
        // pointer stays null, so the next run tries again.
        sqlite3_close_v2(handle);
      }
    }
    // Passive: it copies what no reader still needs and never blocks the writer.
    if (checkpointer_) {
      sqlite3_wal_checkpoint_v2(checkpointer_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                nullptr);
    }
  }
  // Cleared on every path, else no later commit could schedule a checkpoint.
  checkpoint_scheduled_ = false;
}

Result<std::unique_ptr<Connection>> DB::Connect() const {
  ConfigureSQLite();
  sqlite3* handle = nullptr;
  int rc =
      sqlite3_open_v2(path_.c_str(), &handle,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // The handle is wrapped before the result check because a failed open can return one too, and
  // the error is read from it.
  auto conn = std::make_unique<Connection>(handle);
  if (rc != SQLITE_OK) return Fail(ErrorFromSQLite(handle, rc).Wrap("open " + path_));
  sqlite3_extended_result_codes(handle, 1);
  for (const auto& statement : init_statements_) {
    // sqlite3_exec steps every statement to its end, so pragmas that answer with a row work too.
    char* message = nullptr;
    rc = sqlite3_exec(handle, statement.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
      std::string text = message != nullptr ? message : sqlite3_errstr(rc);
      sqlite3_free(message);
      return Fail(Error(text).Wrap(statement));
    }
  }
  if (background_checkpoints_) {
    sqlite3_wal_hook(handle, &DB::OnWALCommit, const_cast<DB*>(this));
  }
  return conn;
}

// The caller holds mu_ and destroys out after releasing it. With a limit of 60 s and connections
// idle for 70, 65 and 10 s, the first two move to out and open_ drops by 2.
void DB::DropExpiredIdleLocked(std::vector<std::unique_ptr<Connection>>& out) {
  if (max_idle_time_.count() <= 0) return;
  auto deadline = std::chrono::steady_clock::now() - max_idle_time_;
  // idle_ is ordered by the time each connection came back: the expired ones are at the front.
  auto it = idle_.begin();
  while (it != idle_.end() && (*it)->idle_since < deadline) ++it;
  for (auto e = idle_.begin(); e != it; ++e) out.push_back(std::move(*e));
  open_ -= static_cast<int>(it - idle_.begin());
  idle_.erase(idle_.begin(), it);
}

Result<DB::Lease> DB::Acquire() {
  std::vector<std::unique_ptr<Connection>> expired;  // closed after the lock is released
  std::unique_lock lock(mu_);
  while (true) {
    if (closed_) return Fail(ErrDBClosed());
    DropExpiredIdleLocked(expired);
    if (!idle_.empty()) {
      // Taking the most recently used one lets the others age at the front until they expire.
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return Lease(shared_from_this(), std::move(conn));
    }
    if (max_open_ <= 0 || open_ < max_open_) break;
    // After waking, everything is checked again: the handle may have closed, or another caller may
    // have taken the connection.
    freed_.wait(lock);
  }
  // Reserves the slot before unlocking, so callers connecting at the same time cannot exceed the
  // limit. A failed connect gives it back and wakes a waiter.
  ++open_;
  lock.unlock();
  auto conn = Connect();
  if (!conn) {
    lock.lock();
    --open_;
    freed_.notify_one();
    return Fail(conn.error());
  }
  return Lease(shared_from_this(), std::move(*conn));
}

void DB::Release(std::unique_ptr<Connection> conn) {
  std::unique_lock lock(mu_);
  if (closed_ || static_cast<int>(idle_.size()) >= std::max(max_idle_, 0)) {
    --open_;
    lock.unlock();
    freed_.notify_one();
    conn.reset();
    return;
  }
  // Stamped under the lock just before the push, which keeps idle_ in the time order that
  // DropExpiredIdleLocked relies on.
  conn->idle_since = std::chrono::steady_clock::now();
  idle_.push_back(std::move(conn));
  lock.unlock();
  freed_.notify_one();
}

Result<> DB::Close() {
  std::vector<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    idle.swap(idle_);
    // Connections in use stay counted until Release, which sees closed_ and closes them.
    open_ -= static_cast<int>(idle.size());
  }
  freed_.notify_all();
  std::vector<Error> errors;
  for (auto& conn : idle) {
    if (auto r = conn->Close(); !r) errors.push_back(r.error());
  }
  {
    // Waits for a running checkpoint to finish before its connection is closed.
    std::lock_guard lock(checkpoint_mu_);
    if (checkpointer_) sqlite3_close_v2(checkpointer_);
    checkpointer_ = nullptr;
  }
  if (!errors.empty()) return Fail(Error::Join(std::move(errors)).Wrap("close " + path_));
  return {};
}

Result<> DB::Run(const std::function<Result<>(Connection&)>& fn) {
  auto lease = Acquire();
  if (!lease) return Fail(lease.error());
  // The lease lasts until fn returns. With a limit of 1, an fn that acquires from this handle
  // again would wait for the connection it holds itself.
  return fn(**lease);
}

Result<std::shared_ptr<Tx>> DB::Begin(ContextPtr context, TxBegin mode) {
  auto lease = Acquire();
  if (!lease) return Fail(lease.error());
  auto settings = Settings();
  if (context) {
    // The context goes into a copy, so it applies to this transaction and not to the handle's
    // other queries.
    auto with_context = std::make_shared<ExecutorSettings>(*settings);
    with_context->context = std::move(context);
    settings = std::move(with_context);
  }
  char* message = nullptr;
  const char* begin = mode == TxBegin::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN";
  int rc = sqlite3_exec((*lease)->handle(), begin, nullptr, nullptr, &message);
  sqlite3_free(message);
  if (rc != SQLITE_OK) return Fail(ErrorFromSQLite((*lease)->handle(), rc));
  return std::make_shared<Tx>(std::move(*lease), std::move(settings));
}

Result<> DB::Transactional(const std::function<Result<>(Tx&)>& fn, TxBegin mode) {
  auto tx = Begin(nullptr, mode);
  if (!tx) return Fail(tx.error());
  Result<> result;
  try {
    result = fn(**tx);
  } catch (...) {
    (void)(*tx)->Rollback();
    throw;
  }
  if (!result) {
    auto rollback = (*tx)->Rollback();
    if (!rollback && !rollback.error().Is(ErrTxDone())) {
      return Fail(Error::Join({result.error(), rollback.error()}));
    }
    return result;
  }
  auto commit = (*tx)->Commit();
  // ErrTxDone means fn already ended the transaction itself, which counts as success here and is
  // ignored in the rollback above.
  if (!commit && !commit.error().Is(ErrTxDone())) return commit;
  return {};
}

}  // namespace kd::dbx
