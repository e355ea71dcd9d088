// Finding records: the select query over a collection's table that reads its rows into records,
// and the finders built on it. The finders take the collection itself or its name or id (looked
// up in the collections cache).
#pragma once

#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/records/record.h"
#include "dbx/expression.h"
#include "dbx/select_query.h"

namespace kd::core {

class App;
struct RequestInfo;

// "unknown collection identifier - must be collection model, id or name": a collection reference
// that holds no collection.
const Error& ErrUnknownCollection();

// A collection given by itself or by its name or id.
class CollectionRef {
 public:
  CollectionRef(std::shared_ptr<const Collection> collection) : ref_(std::move(collection)) {}
  CollectionRef(std::shared_ptr<Collection> collection)
      : ref_(std::shared_ptr<const Collection>(std::move(collection))) {}
  CollectionRef(std::string_view name_or_id) : ref_(std::string(name_or_id)) {}
  CollectionRef(const std::string& name_or_id) : ref_(name_or_id) {}
  CollectionRef(const char* name_or_id) : ref_(std::string(name_or_id)) {}

  Result<std::shared_ptr<const Collection>> Resolve(const App& app) const;

 private:
  std::variant<std::shared_ptr<const Collection>, std::string> ref_;
};

// Reads every row of the query into a record of the collection.
Result<std::vector<RecordPtr>> ScanRecords(dbx::SelectQuery& query,
                                           const std::shared_ptr<const Collection>& collection);
// The first row of the query as a record; "no rows" when there is none.
Result<RecordPtr> ScanRecord(dbx::SelectQuery& query,
                             const std::shared_ptr<const Collection>& collection);

// Reads every row of the query into a new T (a RecordProxy of model.h) holding a record of the
// collection.
template <class T>
requires std::derived_from<T, RecordProxy> && std::default_initializable<T> Result<std::vector<T>>
ScanRecordProxies(dbx::SelectQuery& query, const std::shared_ptr<const Collection>& collection) {
  auto records = ScanRecords(query, collection);
  if (!records) return Fail(records.error());
  std::vector<T> proxies(records->size());
  for (size_t i = 0; i < proxies.size(); ++i) proxies[i].SetProxyRecord(std::move((*records)[i]));
  return proxies;
}

// Whether the record matches the filter for the request (no superuser shortcut: the filter
// itself decides), read with the filter compiled against the record's collection.
Result<bool> RecordMatchesFilter(const App& app, const Record& record,
                                 const std::shared_ptr<const RequestInfo>& request_info,
                                 std::string_view filter);

}  // namespace kd::core
