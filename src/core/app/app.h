// App: the application as every subsystem sees it.
//
// App is a cheap handle (copy it freely) on the one application object of the process, BaseApp:
// its configuration, the four database handles, the keyed store, the logger and every hook. The
// transactional copy of the database layer and the launcher are Apps too: they share the same
// BaseApp and differ only in the transaction they carry or the commands they run.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <any>
#include <boost/json/fwd.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app/hook_catalogue.h"
#include "dbx/params.h"
#include "tools/context/context.h"
#include "tools/errors/error.h"
#include "tools/hook/hook.h"
#include "tools/store/store.h"

// The query builder is named here, not included: this header is included nearly everywhere.
namespace kd::dbx {
class Builder;
class DB;
class Expression;
class SelectQuery;
using ExpressionPtr = std::shared_ptr<const Expression>;
}  // namespace kd::dbx
namespace kd::logger {
class Logger;
}
namespace kd::routine {
class WaitGroup;
}
namespace kd::cron {
class Cron;
}
namespace kd::types {
class DateTime;
}

namespace kd::core {

#define KD_DECLARE_EVENT(name, event) struct event;
KD_PLAIN_HOOKS(KD_DECLARE_EVENT)
KD_TAGGED_HOOKS(KD_DECLARE_EVENT)
#undef KD_DECLARE_EVENT

// Opens one database handle on a file path.
using DBConnectFunc = std::function<Result<std::shared_ptr<dbx::DB>>(const std::string& path)>;

// The connection settings every connection of the default connector gets.
inline constexpr char kDefaultConnectionPragmas[] =
    "?_pragma=busy_timeout(10000)&_pragma=journal_mode(WAL)&_pragma=journal_size_limit(200000000)"
    "&_pragma=synchronous(NORMAL)&_pragma=foreign_keys(ON)&_pragma=temp_store(MEMORY)"
    "&_pragma=cache_size(-16000)";

// Opens the SQLite file at path with kDefaultConnectionPragmas on every connection.
Result<std::shared_ptr<dbx::DB>> DefaultDBConnect(const std::string& path);

// The length in bytes of the secrets' key: AES-256.
inline constexpr size_t kEncryptionKeyLength = 32;

struct BaseAppConfig {
  DBConnectFunc DBConnect;  // DefaultDBConnect when empty
  std::string DataDir;
  std::string EncryptionEnv;                  // env variable holding the settings key; empty: none
  std::chrono::milliseconds QueryTimeout{0};  // 30 s when not positive
  int DataMaxOpenConns = 0;                   // 120 when not positive
  int DataMaxIdleConns = 0;                   // 15 when not positive
  int AuxMaxOpenConns = 0;                    // 20 when not positive
  int AuxMaxIdleConns = 0;                    // 3 when not positive
  bool IsDev = false;
};

class BaseApp;
struct AppHooks;
struct TxInfo;
class App;
class Model;
class Collection;
class CollectionRef;
class Field;
class Record;
class Settings;
class CollectionsIndex;
class Log;
struct LogsStatsItem;
struct RequestInfo;
using FieldPtrAlias = std::shared_ptr<Field>;

// Adds conditions to a finder's query (an access rule, say); an error aborts the finder.
using RecordQueryFilter = std::function<Result<>(dbx::SelectQuery& query)>;
// Loads the related records of one expanded path segment: the records of the collection among
// the ids (missing or refused ids left out).
using ExpandFetchFunc = std::function<Result<std::vector<std::shared_ptr<Record>>>(
    const std::shared_ptr<const Collection>& collection, const std::vector<std::string>& ids)>;
// Values of the "{:name}" placeholders of a filter (the same type as search::Placeholders).
using FilterParams = std::map<std::string, boost::json::value, std::less<>>;

// One row of a table's column information.
struct TableInfoRow {
  int PK = 0;  // position in the primary key, 0 when not part of it
  int Index = 0;
  std::string Name;
  std::string Type;
  bool NotNull = false;
  std::optional<std::string> DefaultValue;
};

// A reference to the application that does not keep it alive: for handlers and jobs that the
// application itself stores.
class WeakApp {
 public:
  std::optional<App> Lock() const;

 private:
  friend class App;
  std::weak_ptr<BaseApp> base_;
  std::weak_ptr<AppHooks> hooks_;
};

// Process-wide state kept under fixed keys (collections cache, rate limiters, backup lock...).
using AppStore = store::Store<std::string, std::any>;

class App {
 public:
  // ---- lifecycle and environment

  // Fires OnBootstrap; its default action (re)opens the data directory and the databases.
  Result<> Bootstrap() const;
  bool IsBootstrapped() const;
  // Closes the four database handles (their holders get "database is closed" afterwards).
  Result<> ResetBootstrapState() const;
  // Fires OnTerminate (as a restart), resets and replaces the process by the same executable.
  Result<> Restart() const;
  // A copy of the application whose hooks are all new and empty.
  App UnsafeWithoutHooks() const;
  bool IsTransactional() const;
  WeakApp Weak() const;

  // The console logger until bootstrap installed the application's persisted logger.
  logger::Logger& Logger() const;
  const BaseAppConfig& Config() const;
  const std::string& DataDir() const;
  const std::string& EncryptionEnv() const;
  // The key of the stored secrets (settings, collection token and OAuth2 secrets): the value of
  // the EncryptionEnv variable, empty when there is none. Bootstrap refuses a key that is not
  // exactly kEncryptionKeyLength bytes.
  std::string EncryptionKey() const;
  bool IsDev() const;
  AppStore& Store() const;
  // Counts the background tasks that use the application; ResetBootstrapState waits for them.
  routine::WaitGroup& BackgroundTasks() const;
  // The current settings: an immutable snapshot, replaced whole on every reload (the defaults
  // until the first load).
  std::shared_ptr<const core::Settings> Settings() const;
  // Publishes new current settings (ReloadSettings and the settings' system handlers do).
  void SetSettings(std::shared_ptr<const core::Settings> settings) const;
  // The scheduler: started with the server, stopped by ResetBootstrapState.
  cron::Cron& Cron() const;

  // ---- database handles: closed handles (every call fails) until bootstrapped; on the
  // transactional copy, the transaction

  std::shared_ptr<dbx::Builder> DB() const;
  std::shared_ptr<dbx::Builder> NonconcurrentDB() const;
  std::shared_ptr<dbx::Builder> AuxDB() const;
  std::shared_ptr<dbx::Builder> AuxNonconcurrentDB() const;

  // ---- models: reads on the pooled handle, writes on the single one, through the model hooks

  // A select of every column of the model's table, with the read time-out and lock retries.
  dbx::SelectQuery ModelQuery(const Model& model) const;
  dbx::SelectQuery AuxModelQuery(const Model& model) const;

  Result<> Save(std::shared_ptr<Model> model) const;
  Result<> SaveWithContext(const ContextPtr& ctx, std::shared_ptr<Model> model) const;
  Result<> SaveNoValidate(std::shared_ptr<Model> model) const;
  Result<> SaveNoValidateWithContext(const ContextPtr& ctx, std::shared_ptr<Model> model) const;
  Result<> AuxSave(std::shared_ptr<Model> model) const;
  Result<> AuxSaveWithContext(const ContextPtr& ctx, std::shared_ptr<Model> model) const;
  Result<> AuxSaveNoValidate(std::shared_ptr<Model> model) const;
  Result<> AuxSaveNoValidateWithContext(const ContextPtr& ctx, std::shared_ptr<Model> model) const;
  Result<> Delete(std::shared_ptr<Model> model) const;
  Result<> DeleteWithContext(const ContextPtr& ctx, std::shared_ptr<Model> model) const;
  Result<> AuxDelete(std::shared_ptr<Model> model) const;
  Result<> AuxDeleteWithContext(const ContextPtr& ctx, std::shared_ptr<Model> model) const;
  Result<> Validate(std::shared_ptr<Model> model) const;
  Result<> ValidateWithContext(const ContextPtr& ctx, std::shared_ptr<Model> model) const;

  // Runs fn with a copy of the application whose handles of that database are the transaction.
  // Inside a transaction, nested calls join it. After-commit work runs once the outermost ends.
  Result<> RunInTransaction(const std::function<Result<>(const App& tx_app)>& fn) const;
  Result<> AuxRunInTransaction(const std::function<Result<>(const App& tx_app)>& fn) const;

  // ---- collections

  // A model query over "_collections" on the read connection.
  dbx::SelectQuery CollectionQuery() const;
  // All collections by creation time; only the given types when some are given.
  Result<std::vector<std::shared_ptr<Collection>>> FindAllCollections(
      const std::vector<std::string>& types = {}) const;
  // By exact id or case-insensitive name; "no rows" when there is none.
  Result<std::shared_ptr<Collection>> FindCollectionByNameOrId(std::string_view name_or_id) const;
  // From the cache (shared, read-only); the database while the cache is not loaded.
  Result<std::shared_ptr<const Collection>> FindCachedCollectionByNameOrId(
      std::string_view name_or_id) const;
  // Each collection (but the excluded ids) with its relation fields that point at the given
  // collection. Keyed by collection id.
  using CollectionReferences =
      std::vector<std::pair<std::shared_ptr<const Collection>, std::vector<FieldPtrAlias>>>;
  Result<CollectionReferences> FindCollectionReferences(
      const Collection& collection, const std::vector<std::string>& exclude_ids = {}) const;
  Result<CollectionReferences> FindCachedCollectionReferences(
      const Collection& collection, const std::vector<std::string>& exclude_ids = {}) const;
  // Creates or updates the collections of the list in one transaction; with delete_missing, the
  // non-system collections that are not in it are deleted and fields not in an item dropped.
  Result<> ImportCollections(const std::vector<boost::json::object>& items,
                             bool delete_missing) const;
  // The same from a JSON array of collection objects.
  Result<> ImportCollectionsByMarshaledJSON(std::string_view raw, bool delete_missing) const;
  // Deletes every record of the collection through the normal delete path (hooks, cascades).
  Result<> TruncateCollection(const Collection& collection) const;
  bool IsCollectionNameUnique(std::string_view name,
                              const std::vector<std::string>& exclude_ids = {}) const;
  Result<> ReloadCachedCollections() const;
  // The cached collections, or nothing while the cache is not loaded. Inside a transaction that
  // reloaded them, the collections as the transaction sees them.
  std::shared_ptr<const std::vector<std::shared_ptr<const Collection>>> CachedCollections() const;
  // The cached auth collections (from the database while the cache is not loaded).
  Result<std::vector<std::shared_ptr<const Collection>>> FindCachedAuthCollections() const;

  // ---- records (see record_queries.h, record_expand.cpp and record_tokens.cpp)

  // The rows of the collection's table, read into records by ScanRecords/ScanRecord.
  Result<dbx::SelectQuery> RecordQuery(const CollectionRef& collection) const;
  // "no rows" when there is no record with that id. Each filter may add conditions to the query
  // (an access rule, say); its error aborts.
  Result<std::shared_ptr<Record>> FindRecordById(
      const CollectionRef& collection, std::string_view id,
      const std::vector<RecordQueryFilter>& filters = {}) const;
  // The records among the ids, in the database's order; missing ids are left out.
  Result<std::vector<std::shared_ptr<Record>>> FindRecordsByIds(
      const CollectionRef& collection, const std::vector<std::string>& ids,
      const std::vector<RecordQueryFilter>& filters = {}) const;
  // The records matching every given condition.
  Result<std::vector<std::shared_ptr<Record>>> FindAllRecords(
      const CollectionRef& collection, const std::vector<dbx::ExpressionPtr>& exprs = {}) const;
  // The first record whose column key equals value.
  Result<std::shared_ptr<Record>> FindFirstRecordByData(const CollectionRef& collection,
                                                        std::string_view key,
                                                        const dbx::Value& value) const;
  // The records a filter of the filter language selects (hidden fields may be used, no request
  // identifiers), sorted by the sort text ("-created,title"); limit and offset apply when above 0.
  // Placeholders "{:name}" of the filter take their values from params, always bound.
  Result<std::vector<std::shared_ptr<Record>>> FindRecordsByFilter(
      const CollectionRef& collection, std::string_view filter, std::string_view sort = {},
      int limit = 0, int offset = 0, const FilterParams& params = {}) const;
  // The first record the filter selects; "no rows" when there is none.
  Result<std::shared_ptr<Record>> FindFirstRecordByFilter(const CollectionRef& collection,
                                                          std::string_view filter,
                                                          const FilterParams& params = {}) const;
  Result<int64_t> CountRecords(const CollectionRef& collection,
                               const std::vector<dbx::ExpressionPtr>& exprs = {}) const;
  // The auth record with that e-mail (letter case ignored when the e-mail index is NOCASE).
  Result<std::shared_ptr<Record>> FindAuthRecordByEmail(const CollectionRef& collection,
                                                        std::string_view email) const;
  // The auth record a signed token belongs to, once the token verifies with that record's key.
  // With valid_types, the token must be of one of those kinds ("auth", "file"...).
  Result<std::shared_ptr<Record>> FindAuthRecordByToken(
      std::string_view token, const std::vector<std::string>& valid_types = {}) const;

  // Whether the request may see the record under the rule: a superuser always may; an absent
  // rule lets nobody else, an empty one everybody; otherwise the record must match the rule.
  Result<bool> CanAccessRecord(const Record& record,
                               const std::shared_ptr<const RequestInfo>& request_info,
                               const std::optional<std::string>& access_rule) const;

  // Loads the relations named by the dotted paths ("author.org", "comments_via_post") into the
  // records' expand data, fetching the related records of each path segment for all records at
  // once (through fetch, or by id when fetch is empty). Returns the error of each path that
  // failed; the other paths are still expanded.
  std::map<std::string, Error> ExpandRecords(const std::vector<std::shared_ptr<Record>>& records,
                                             const std::vector<std::string>& expands,
                                             const ExpandFetchFunc& fetch = nullptr) const;
  std::map<std::string, Error> ExpandRecord(const std::shared_ptr<Record>& record,
                                            const std::vector<std::string>& expands,
                                            const ExpandFetchFunc& fetch = nullptr) const;

  // ---- logs (see core/logs): "_logs" in the auxiliary database

  // A select of every column of "_logs" on the pooled connection.
  dbx::SelectQuery LogQuery() const;
  // "no rows" when there is no entry with that id.
  Result<std::shared_ptr<Log>> FindLogById(std::string_view id) const;
  // The number of entries of each hour that has some (matching expr when given), unordered.
  Result<std::vector<LogsStatsItem>> LogsStats(const dbx::ExpressionPtr& expr = nullptr) const;
  // Deletes the entries created at or before the instant.
  Result<> DeleteOldLogs(const types::DateTime& created_before) const;

  // ---- tables (names are written through the quoting functions)

  // Whether a table or view of that name exists (case-insensitive); an error counts as false.
  bool HasTable(std::string_view name) const;
  bool AuxHasTable(std::string_view name) const;
  // The same, reporting errors: for code that must not mistake a failure for "absent".
  Result<bool> TableExists(std::string_view name) const;
  Result<bool> AuxTableExists(std::string_view name) const;
  Result<std::vector<std::string>> TableColumns(std::string_view table) const;
  Result<std::vector<TableInfoRow>> TableInfo(std::string_view table) const;
  Result<std::map<std::string, std::string>> TableIndexes(std::string_view table) const;
  Result<> DeleteTable(std::string_view table) const;
  Result<> Vacuum() const;
  Result<> AuxVacuum() const;

  // ---- hooks

#define KD_PLAIN_ACCESSOR(name, event) hook::Hook<event>& name() const;
#define KD_TAGGED_ACCESSOR(name, event) \
  hook::TaggedHook<event> name(std::vector<std::string> tags = {}) const;
  KD_PLAIN_HOOKS(KD_PLAIN_ACCESSOR)
  KD_TAGGED_HOOKS(KD_TAGGED_ACCESSOR)
#undef KD_PLAIN_ACCESSOR
#undef KD_TAGGED_ACCESSOR

 protected:
  App(std::shared_ptr<BaseApp> base, std::shared_ptr<AppHooks> hooks, std::shared_ptr<TxInfo> tx,
      std::shared_ptr<TxInfo> aux_tx);

 private:
  friend App NewBaseApp(BaseAppConfig config);
  friend class WeakApp;

  Result<> SaveModel(const ContextPtr& ctx, std::shared_ptr<Model> model, bool validate,
                     bool aux) const;
  Result<> CreateModel(const ContextPtr& ctx, std::shared_ptr<Model> model, bool validate,
                       bool aux) const;
  Result<> UpdateModel(const ContextPtr& ctx, std::shared_ptr<Model> model, bool validate,
                       bool aux) const;
  Result<> DeleteModel(const ContextPtr& ctx, std::shared_ptr<Model> model, bool aux) const;
  Result<> RunInTx(bool aux, const std::function<Result<>(const App&)>& fn) const;
  dbx::SelectQuery ModelSelect(const Model& model, bool aux) const;
  Result<bool> TableExistsOn(dbx::Builder& db, std::string_view name) const;
  // The collections snapshot this application sees: its transaction's own once that reloaded
  // them, else the process-wide one; null while none was loaded.
  std::shared_ptr<const CollectionsIndex> CachedIndex() const;
  const std::shared_ptr<TxInfo>& TxOf(bool aux) const { return aux ? aux_tx_ : tx_; }

  std::shared_ptr<BaseApp> base_;
  std::shared_ptr<AppHooks> hooks_;
  std::shared_ptr<TxInfo> tx_;      // the main database's transaction, on a transactional copy
  std::shared_ptr<TxInfo> aux_tx_;  // the auxiliary database's transaction, likewise
};

// Creates the application: defaults applied, hooks empty but for the system handlers. Nothing is
// opened and nothing touches the disk before Bootstrap.
App NewBaseApp(BaseAppConfig config);

}  // namespace kd::core
