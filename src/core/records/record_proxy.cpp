/*
 * Answers for the record a typed model wraps, also when none is set: export and validation then
 * fail with the model's own message, and the id reads as empty.
 */
#include "core/records/record_proxy.h"

#include "core/app/app.h"

namespace kd::core {

Result<std::map<std::string, dbx::Value>> BaseRecordProxy::DBExport(const App& app) {
  if (!record_) return Fail(std::string(invalid_message_));
  return record_->DBExport(app);
}

Result<> BaseRecordProxy::PreValidate(const ContextPtr&, const App&) {
  if (!record_ || !record_->Collection() || record_->Collection()->Name != collection_name_) {
    return Fail(std::string(invalid_message_));
  }
  return {};
}

const std::string& BaseRecordProxy::Id() const {
  static const std::string kEmpty;
  return record_ ? record_->Id : kEmpty;
}

void BaseRecordProxy::BindNewRecord(const App& app) {
  // Any lookup error leads to the placeholder, whose name does not match collection_name_, so
  // PreValidate refuses the model later.
  auto collection = app.FindCachedCollectionByNameOrId(collection_name_);
  record_ = NewRecord(collection ? *collection
                                 : std::shared_ptr<const Collection>(
                                       NewBaseCollection(kPlaceholderCollectionName)));
}

}  // namespace kd::core
