// DB: a handle on one SQLite database file, holding a pool of connections, and the builder of the
// queries that run on it.
//
// Connections are opened on demand up to the max-open limit (callers wait for a free one past it),
// kept idle up to the max-idle limit and closed once idle longer than the idle lifetime. Every new
// connection runs the pragmas of the handle's data source name ("path?_pragma=name(value)&...").
// A handle with max-open 1 serialises everything that goes through it: that is the single
// connection through which all writes of a database go.
//
// Lifetime: holders keep the handle alive through shared_ptr. After Close every call fails with
// ErrDBClosed (connections in use are closed when they are given back), so a task that still holds
// a handle after the application reset gets an error, never a dangling connection.
//
// Thread safety: all operations may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "dbx/builder.h"
#include "dbx/connection.h"
#include "dbx/executor.h"
#include "tools/errors/error.h"
#include "tools/sync/snapshot.h"

struct sqlite3;

namespace kd::dbx {

// "sql: database is closed"
const Error& ErrDBClosed();

class Tx;

// How a transaction begins: DEFERRED takes the write lock at its first write, IMMEDIATE at once.
// A write transaction that reads first must begin IMMEDIATE: a deferred one that finds another
// writer's newer snapshot can never upgrade to writing (retrying its statements cannot help).
enum class TxBegin { kDeferred, kImmediate };

class DB final : public Builder, public Executor, public std::enable_shared_from_this<DB> {
 public:
  // A connection taken from the pool; it goes back when the lease ends.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection& operator*() const { return *conn_; }
    Connection* operator->() const { return conn_.get(); }

   private:
    friend class DB;
    Lease(std::shared_ptr<DB> db, std::unique_ptr<Connection> conn);
    std::shared_ptr<DB> db_;
    std::unique_ptr<Connection> conn_;
  };

  // Opens a handle on the data source name and checks that a first connection can be made.
  static Result<std::shared_ptr<DB>> Open(std::string_view dsn);

  // A handle that is already closed: what the application hands out before bootstrap.
  static std::shared_ptr<DB> Closed();

  ~DB() override;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  void SetMaxOpenConns(int n);                           // <= 0: no limit
  void SetMaxIdleConns(int n);                           // <= 0: none kept idle
  void SetConnMaxIdleTime(std::chrono::milliseconds d);  // <= 0: forever
  void SetObservers(Observers observers);
  void SetSecretColumns(SecretColumnFunc fn);
  void SetContext(ContextPtr context);
  // Reads (statements that return rows) without a context of their own get this time-out.
  void SetReadTimeout(std::chrono::milliseconds timeout);
  // Takes the write-ahead log's checkpoints out of the commits of this handle (meant for the
  // single-connection write handle): a commit that leaves kCheckpointPages pages or more in the
  // log hands a passive checkpoint to a background task on a connection of its own, so writers
  // neither copy pages nor wait for the disk; only a log grown past kForcedCheckpointPages (the
  // background could not keep up) is checkpointed by the commit itself, which keeps it bounded.
  void CheckpointInBackground();
  static constexpr int kCheckpointPages = 1000;
  static constexpr int kForcedCheckpointPages = 16000;

  Result<Lease> Acquire();

  // A transaction on one connection of the pool, held until Commit or Rollback.
  Result<std::shared_ptr<Tx>> Begin(ContextPtr context = nullptr,
                                    TxBegin mode = TxBegin::kDeferred);

  // Runs fn in a transaction: committed when fn succeeds, rolled back when it fails (or throws).
  Result<> Transactional(const std::function<Result<>(Tx&)>& fn, TxBegin mode = TxBegin::kDeferred);

  // Closes every idle connection now and every busy one when it is given back. The errors of the
  // connections that failed to close are joined.
  Result<> Close();

  bool IsClosed() const;
  const std::string& Path() const { return path_; }
  int OpenConnections() const;
  int IdleConnections() const;

  // Executor and Builder.
  Result<> Run(const std::function<Result<>(Connection&)>& fn) override;
  std::shared_ptr<const ExecutorSettings> Settings() const override;
  std::shared_ptr<Executor> QueryExecutor() override { return shared_from_this(); }

 private:
  DB(std::string path, std::vector<std::string> init_statements, bool closed);

  Result<std::unique_ptr<Connection>> Connect() const;
  static int OnWALCommit(void* db, sqlite3* handle, const char* name, int pages);
  void RunBackgroundCheckpoint();
  void Release(std::unique_ptr<Connection> conn);
  void DropExpiredIdleLocked(std::vector<std::unique_ptr<Connection>>& out);
  void UpdateSettings(const std::function<void(ExecutorSettings&)>& change);

  const std::string path_;
  const std::vector<std::string> init_statements_;  // the pragmas every new connection runs
  sync::Snapshot<ExecutorSettings> settings_;

  mutable std::mutex mu_;
  std::condition_variable freed_;                  // a connection came back or the handle closed
  std::vector<std::unique_ptr<Connection>> idle_;  // guarded by mu_; most recently used last
  int open_ = 0;                                   // guarded by mu_; idle + in use + opening
  bool closed_ = false;                            // guarded by mu_
  int max_open_ = 0;                               // guarded by mu_
  int max_idle_ = 2;                               // guarded by mu_
  std::chrono::milliseconds max_idle_time_{0};     // guarded by mu_

  std::atomic<bool> background_checkpoints_{false};
  std::atomic<bool> checkpoint_scheduled_{false};  // a background checkpoint is pending or running
  std::mutex checkpoint_mu_;                      // serialises background checkpoints
  sqlite3* checkpointer_ = nullptr;               // guarded by checkpoint_mu_; opened on first use
};

}  // namespace kd::dbx
