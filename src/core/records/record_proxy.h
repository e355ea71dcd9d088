// BaseRecordProxy: the common part of the typed models of system collections ("_authOrigins",
// "_mfas"...). Each is a model that stores nothing of its own: identity, tags and the stored row
// are its record's, so saving or deleting the model runs the record hooks of that record. Before
// any hook, the model refuses a record of another collection.
#pragma once

#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/app.h"
#include "core/records/record.h"
#include "core/records/record_queries.h"

namespace kd::core {

// The collection a typed model gets when its system collection is missing: saving it fails.
inline constexpr char kPlaceholderCollectionName[] = "@___invalid___";

class BaseRecordProxy : public Model,
                        public RecordProxy,
                        public HookTagger,
                        public DBExporter,
                        public PreValidator {
 public:
  // collection_name: the only collection the record may belong to; invalid_message: the error
  // when it does not.
  BaseRecordProxy(std::string_view collection_name, std::string_view invalid_message)
      : collection_name_(collection_name), invalid_message_(invalid_message) {}

  RecordPtr ProxyRecord() const override { return record_; }
  void SetProxyRecord(RecordPtr record) override { record_ = std::move(record); }

  std::string TableName() const override { return record_ ? record_->TableName() : ""; }
  std::string PK() const override { return record_ ? record_->PK() : ""; }
  std::string LastSavedPK() const override { return record_ ? record_->LastSavedPK() : ""; }
  bool IsNew() const override { return !record_ || record_->IsNew(); }
  void MarkAsNew() override {
    if (record_) record_->MarkAsNew();
  }
  void MarkAsNotNew() override {
    if (record_) record_->MarkAsNotNew();
  }
  std::vector<std::string> HookTags() const override {
    return record_ ? record_->HookTags() : std::vector<std::string>{};
  }
  Result<std::map<std::string, dbx::Value>> DBExport(const App& app) override;
  Result<> PreValidate(const ContextPtr& ctx, const App& app) override;

  const std::string& Id() const;
  types::DateTime Created() const { return record_->GetDateTime("created"); }
  types::DateTime Updated() const { return record_->GetDateTime("updated"); }

 protected:
  // A new record of the named system collection (or of a placeholder when it is missing).
  void BindNewRecord(const App& app);

 private:
  const std::string_view collection_name_;
  const std::string_view invalid_message_;
  RecordPtr record_;
};

// Each record wrapped into a new T.
template <class T>
requires std::derived_from<T, BaseRecordProxy> && std::default_initializable<T>
std::vector<std::shared_ptr<T>> WrapRecords(std::vector<RecordPtr> records) {
  std::vector<std::shared_ptr<T>> out;
  out.reserve(records.size());
  for (auto& record : records) {
    auto proxy = std::make_shared<T>();
    proxy->SetProxyRecord(std::move(record));
    out.push_back(std::move(proxy));
  }
  return out;
}

// The records of the collection that the filter selects, newest first, each wrapped into a T.
template <class T>
Result<std::vector<std::shared_ptr<T>>> FindProxiesByFilter(const App& app,
                                                            std::string_view collection,
                                                            std::string_view filter,
                                                            const FilterParams& params) {
  auto records = app.FindRecordsByFilter(collection, filter, "-created", 0, 0, params);
  if (!records) return Fail(records.error());
  return WrapRecords<T>(std::move(*records));
}

// The record of the collection with that id wrapped into a T; "no rows" when there is none.
template <class T>
Result<std::shared_ptr<T>> FindProxyById(const App& app, std::string_view collection,
                                         std::string_view id) {
  auto record = app.FindRecordById(collection, id);
  if (!record) return Fail(record.error());
  auto proxy = std::make_shared<T>();
  proxy->SetProxyRecord(std::move(*record));
  return proxy;
}

// Deletes each model; the failures are joined into one error.
template <class T>
Result<> DeleteEach(const App& app, const std::vector<std::shared_ptr<T>>& models) {
  std::vector<Error> errors;
  for (const auto& model : models) {
    if (auto r = app.Delete(model); !r) errors.push_back(r.error());
  }
  if (errors.empty()) return {};
  return Fail(Error::Join(std::move(errors)));
}

}  // namespace kd::core
