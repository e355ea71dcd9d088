/*
 * Turns lookups by id, value, filter, e-mail or access rule into select queries on one collection
 * and maps the rows to records. A lookup typically resolves the collection reference, starts from
 * RecordQuery, adds its conditions and ends in ScanRecord, ScanRecords or a single-value read.
 * Filters and sorts go through a RecordFieldResolver that gathers joins while they compile, so its
 * UpdateQuery has to follow the last of them and precede the run. Single-record lookups report an
 * empty result as the no-rows error, list lookups as an empty list.
 */
#include "core/records/record_queries.h"

#include "core/app/app.h"
#include "core/app/base_app.h"
#include "core/app/events.h"
#include "core/collections/collection.h"
#include "core/db/db_index.h"
#include "core/db/db_retry.h"
#include "core/records/record_field_resolver.h"
#include "dbx/builder.h"
#include "dbx/rows.h"
#include "search/filter.h"
#include "search/sort.h"
#include "tools/inflector/inflector.h"
#include "tools/strings/strings.h"
#include "tools/types/quote.h"

namespace kd::core {

// FilterParams values are handed to CompileFilter as search::Placeholders without conversion, so
// both names must stay one type.
static_assert(std::is_same_v<FilterParams, search::Placeholders>);

const Error& ErrUnknownCollection() {
  static const Error kError =
      Error::Sentinel("unknown collection identifier - must be collection model, id or name");
  return kError;
}

Result<std::shared_ptr<const Collection>> CollectionRef::Resolve(const App& app) const {
  // A reference that already holds a collection skips the cache lookup. The methods below rely on
  // this when they pass their resolved collection on to RecordQuery: the query and the scan then
  // use the same definition.
  if (const auto* collection = std::get_if<std::shared_ptr<const Collection>>(&ref_)) {
    if (!*collection) return Fail(ErrUnknownCollection());
    return *collection;
  }
  return app.FindCachedCollectionByNameOrId(std::get<std::string>(ref_));
}

Result<std::vector<RecordPtr>> ScanRecords(dbx::SelectQuery& query,
                                           const std::shared_ptr<const Collection>& collection) {
  std::vector<RecordPtr> records;
  // The fields' columns, found once per statement: a statement keeps its column list until it is
  // re-prepared after a schema change, which gives it a new list (kept alive here, so its address
  // identifies it).
  std::shared_ptr<const std::vector<std::string>> mapped_columns;
  std::vector<int> field_columns;
  // The first callback handles one row and ends the scan with its error if the row cannot be read.
  // The second drops what was gathered so far, so a run that starts over does not leave
  // duplicates.
  auto r = query.Rows(
      [&](const dbx::RowView& row) -> Result<> {
        // mapped_columns starts as null, so the first row builds the mapping and later rows reuse
        // it while the list stays the same object.
        if (row.SharedColumns() != mapped_columns) {
          mapped_columns = row.SharedColumns();
          field_columns = Record::FieldColumns(*collection, *mapped_columns);
        }
        auto record = Record::ForScan(collection);
        if (auto scanned = record->ScanRow(row, field_columns); !scanned) return scanned;
        records.push_back(std::move(record));
        return {};
      },
      [&records] { records.clear(); });
  if (!r) return Fail(r.error());
  return records;
}

Result<RecordPtr> ScanRecord(dbx::SelectQuery& query,
                             const std::shared_ptr<const Collection>& collection) {
  // The limit is set on the caller's own query and stays there afterwards.
  auto records = ScanRecords(query.Limit(1), collection);
  if (!records) return Fail(records.error());
  if (records->empty()) return Fail(dbx::ErrNoRows());
  return std::move(records->front());
}

Result<dbx::SelectQuery> App::RecordQuery(const CollectionRef& ref) const {
  auto collection = ref.Resolve(*this);
  if (!collection) return Fail(collection.error());
  auto db = DB();
  // Only the collection's own columns are selected, so tables joined later by a resolver add
  // nothing to the scanned rows.
  auto q = db->Select({db->QuoteSimpleTableName((*collection)->Name) + ".*"});
  q.From({(*collection)->Name});
  // The timeout is copied into the hook here, so a later change of the configuration does not
  // affect this query.
  q.WithBuildHook([timeout = base_->config.QueryTimeout](dbx::Query& query) {
    query.WithExecHook(ModelQueryHook(timeout));
  });
  return q;
}

namespace {

// The "<table>.id" column of the collection's table.
std::string IdColumn(const Collection& collection) { return collection.Name + ".id"; }

// Empty filters are skipped, and the first one that fails stops the rest.
Result<> ApplyFilters(dbx::SelectQuery& query, const std::vector<RecordQueryFilter>& filters) {
  for (const auto& filter : filters) {
    if (!filter) continue;
    if (auto r = filter(query); !r) return r;
  }
  return {};
}

// The condition of a filter or access rule over the collection's records.
Result<dbx::ExpressionPtr> CompileFilter(RecordFieldResolver& resolver, std::string_view filter,
                                         const search::Placeholders& params = {}) {
  // Compiling also registers the needed joins in the resolver, so the condition is usable only in
  // a query that the same resolver updates afterwards.
  return search::FilterData{std::string(filter)}.BuildExprWithLimit(
      resolver, search::kDefaultFilterExprLimit, params);
}

}  // namespace

Result<RecordPtr> App::FindRecordById(const CollectionRef& ref, std::string_view id,
                                      const std::vector<RecordQueryFilter>& filters) const {
  auto collection = ref.Resolve(*this);
  if (!collection) return Fail(collection.error());
  auto q = RecordQuery(*collection);
  if (!q) return Fail(q.error());
  q->AndWhere(dbx::HashExp({{IdColumn(**collection), dbx::Value{std::string(id)}}}));
  if (auto r = ApplyFilters(*q, filters); !r) return Fail(r.error());
  return ScanRecord(*q, *collection);
}

Result<std::vector<RecordPtr>> App::FindRecordsByIds(
    const CollectionRef& ref, const std::vector<std::string>& ids,
    const std::vector<RecordQueryFilter>& filters) const {
  auto collection = ref.Resolve(*this);
  if (!collection) return Fail(collection.error());
  // Checked after the collection, so an unknown collection is an error even for an empty id list.
  if (ids.empty()) return std::vector<RecordPtr>{};
  auto q = RecordQuery(*collection);
  if (!q) return Fail(q.error());
  std::vector<dbx::Arg> values;
  values.reserve(ids.size());
  for (const auto& id : ids) values.emplace_back(std::in_place_type<dbx::Value>, id);
  // Ids without a record are left out silently and a repeated id does not repeat its record: for
  // a, a, b with b missing, the condition selects one row. The result does not follow the order of
  // the ids.
  q->AndWhere(dbx::In(IdColumn(**collection), values));
  if (auto r = ApplyFilters(*q, filters); !r) return Fail(r.error());
  return ScanRecords(*q, *collection);
}

Result<std::vector<RecordPtr>> App::FindAllRecords(
    const CollectionRef& ref, const std::vector<dbx::ExpressionPtr>& exprs) const {
  auto collection = ref.Resolve(*this);
  if (!collection) return Fail(collection.error());
  auto q = RecordQuery(*collection);
  if (!q) return Fail(q.error());
  for (const auto& expr : exprs) {
    if (expr) q->AndWhere(expr);
  }
  return ScanRecords(*q, *collection);
}

Result<RecordPtr> App::FindFirstRecordByData(const CollectionRef& ref, std::string_view key,
                                             const dbx::Value& value) const {
  auto collection = ref.Resolve(*this);
  if (!collection) return Fail(collection.error());
  auto q = RecordQuery(*collection);
  if (!q) return Fail(q.error());
  q->AndWhere(dbx::HashExp({{inflector::Columnify(key), value}}));
  // No order is set, so when several records hold the value, the database decides which one is
  // returned.
  return ScanRecord(*q, *collection);
}

Result<std::vector<RecordPtr>> App::FindRecordsByFilter(const CollectionRef& ref,
                                                        std::string_view filter,
                                                        std::string_view sort, int limit,
                                                        int offset,
                                                        const FilterParams& params) const {
  auto collection = ref.Resolve(*this);
  if (!collection) return Fail(collection.error());
  auto q = RecordQuery(*collection);
  if (!q) return Fail(q.error());
  // No request is bound and hidden fields can be used, the reverse of the access check in
  // RecordMatchesFilter.
  RecordFieldResolver resolver(*this, *collection, nullptr, /*allow_hidden_fields=*/true);
  if (!filter.empty()) {
    auto expr = CompileFilter(resolver, filter, params);
    if (!expr) return Wrap(expr.error(), "invalid filter expression");
    q->AndWhere(*expr);
  }
  if (!sort.empty()) {
    // Terms are added in the order written, so earlier ones take precedence; a term that compiles
    // to empty text is skipped.
    for (const search::SortField& field : search::ParseSortFromString(sort)) {
      auto term = field.BuildExpr(resolver);
      if (!term) return Fail(term.error());
      if (!term->empty()) q->AndOrderBy({*term});
    }
  }
  // Runs after both filter and sort, since either may have registered joins. The DISTINCT it adds
  // matters for the limit: otherwise one record matching three joined rows could fill a limit of 3
  // by itself.
  if (auto r = resolver.UpdateQuery(*q); !r) return Fail(r.error());
  // Zero or a negative number means no offset and no limit; FindProxiesByFilter passes 0 for both
  // to get every match.
  if (offset > 0) q->Offset(offset);
  if (limit > 0) q->Limit(limit);
  return ScanRecords(*q, *collection);
}

Result<RecordPtr> App::FindFirstRecordByFilter(const CollectionRef& ref, std::string_view filter,
                                               const FilterParams& params) const {
  auto records = FindRecordsByFilter(ref, filter, {}, 1, 0, params);
  if (!records) return Fail(records.error());
  if (records->empty()) return Fail(dbx::ErrNoRows());
  return std::move(records->front());
}

Result<int64_t> App::CountRecords(const CollectionRef& ref,
                                  const std::vector<dbx::ExpressionPtr>& exprs) const {
  auto collection = ref.Resolve(*this);
  if (!collection) return Fail(collection.error());
  auto q = RecordQuery(*collection);
  if (!q) return Fail(q.error());
  // The aggregate yields one row even when nothing matches, so an empty result is a count of 0 and
  // not a no-rows error.
  q->Select({"count(*)"});
  for (const auto& expr : exprs) {
    if (expr) q->AndWhere(expr);
  }
  int64_t total = 0;
  if (auto r = q->Row(total); !r) return Fail(r.error());
  return total;
}

Result<RecordPtr> App::FindAuthRecordByEmail(const CollectionRef& ref,
                                             std::string_view email) const {
  auto collection = ref.Resolve(*this);
  if (!collection) return Wrap(collection.error(), "failed to fetch auth collection");
  if (!(*collection)->IsAuth()) {
    return Failf("{} is not an auth collection", types::QuoteGo((*collection)->Name));
  }
  auto q = RecordQuery(*collection);
  if (!q) return Fail(q.error());
  // The comparison follows the collation of the unique index on the e-mail column. With a NOCASE
  // index, "Ann" also finds "ann", and the index guarantees that at most one record matches;
  // without one, the plain equality condition is used.
  auto index = FindSingleColumnUniqueIndex((*collection)->Indexes, "email");
  if (index && strings::EqualFoldASCII(index->Columns.front().Collate, "nocase")) {
    q->AndWhere(
        dbx::NewExp("[[email]] = {:email} COLLATE NOCASE", {{"email", std::string(email)}}));
  } else {
    q->AndWhere(dbx::HashExp({{"email", dbx::Value{std::string(email)}}}));
  }
  return ScanRecord(*q, *collection);
}

}  // namespace kd::core

namespace kd::core {

Result<bool> App::CanAccessRecord(const Record& record,
                                  const std::shared_ptr<const RequestInfo>& request_info,
                                  const std::optional<std::string>& access_rule) const {
  // The order of these checks matters: a superuser passes even without a rule, a missing rule
  // refuses everybody else, and an empty rule admits everyone. Only a rule with text reaches the
  // database.
  if (request_info && request_info->HasSuperuserAuth()) return true;
  if (!access_rule) return false;
  if (access_rule->empty()) return true;

  return RecordMatchesFilter(*this, record, request_info, *access_rule);
}

// Asks the database for a row that has the record's id and also meets the filter. The stored
// values decide, so unsaved changes in the record are not seen and a record not yet stored does
// not match.
Result<bool> RecordMatchesFilter(const App& app, const Record& record,
                                 const std::shared_ptr<const RequestInfo>& request_info,
                                 std::string_view filter) {
  const auto& collection = record.Collection();
  if (!collection) return Fail(ErrUnknownCollection());
  auto q = app.RecordQuery(collection);
  if (!q) return Fail(q.error());
  // A constant replaces the record columns, as only the existence of a row counts.
  q->Select({"(1)"});
  q->AndWhere(dbx::HashExp({{IdColumn(*collection), dbx::Value{record.Id}}}));
  RecordFieldResolver resolver(app, collection, request_info, /*allow_hidden_fields=*/false);
  auto expr = CompileFilter(resolver, filter);
  // A filter that does not compile is returned as an error, not as a mismatch.
  if (!expr) return Fail(expr.error());
  q->AndWhere(*expr);
  if (auto r = resolver.UpdateQuery(*q); !r) return Fail(r.error());
  q->Limit(1);
  int exists = 0;
  auto found = q->Row(exists);
  if (found) return true;
  // Only the no-rows error means "no match"; other failures are passed on, so callers can tell a
  // refusal from a broken query.
  if (found.error().Is(dbx::ErrNoRows())) return false;
  return Fail(found.error());
}

}  // namespace kd::core
