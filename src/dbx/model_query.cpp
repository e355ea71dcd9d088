/*
 * Builds and runs the INSERT, UPDATE and DELETE of one model from the names and values it reports.
 * Columns picks what to write, KeyCondition finds the row by its primary key, and an
 * ExecutorBuilder on the same executor makes the statement. The model is held by plain pointer, so
 * it must outlive the ModelQuery; its values are read when the operation runs.
 */
#include "dbx/model_query.h"

#include <algorithm>
#include <cctype>

#include "dbx/builder.h"

namespace kd::dbx {
namespace {

bool IsEmptyKey(const Value& v) {
  // NULL, zero of either number type, empty text and an empty blob all count as "no key yet", so a
  // model with id 0 gets its id from the database.
  if (std::holds_alternative<std::nullptr_t>(v)) return true;
  if (const auto* i = std::get_if<int64_t>(&v)) return *i == 0;
  if (const auto* d = std::get_if<double>(&v)) return *d == 0;
  if (const auto* s = std::get_if<std::string>(&v)) return s->empty();
  return std::get<Blob>(v).bytes.empty();
}

}  // namespace

std::string DefaultFieldMapper(std::string_view field) {
  std::string out;
  out.reserve(field.size() + 4);
  for (size_t i = 0; i < field.size(); ++i) {
    char c = field[i];
    bool upper = std::isupper(static_cast<unsigned char>(c));
    if (upper && i > 0) {
      // No "_" goes between two capitals: "userID" gives "user_id" and "OAuth2Config" gives
      // "oauth2_config".
      char prev = field[i - 1];
      if (!std::isupper(static_cast<unsigned char>(prev)) && prev != '_') out += '_';
    }
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

ModelQuery& ModelQuery::Exclude(std::vector<std::string> columns) {
  exclude_ = std::move(columns);
  return *this;
}

ModelQuery& ModelQuery::WithContext(ContextPtr context) {
  context_ = std::move(context);
  return *this;
}

std::vector<std::pair<std::string, Value>> ModelQuery::Columns(
    const std::vector<std::string>& only) const {
  auto all = model_->DBColumns();
  std::vector<std::pair<std::string, Value>> out;
  for (auto& [name, value] : all) {
    // An empty list means all columns; an excluded column stays out even when the list names it.
    if (!only.empty() && std::find(only.begin(), only.end(), name) == only.end()) continue;
    if (std::find(exclude_.begin(), exclude_.end(), name) != exclude_.end()) continue;
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

Result<ExpressionPtr> ModelQuery::KeyCondition() const {
  auto keys = model_->PrimaryKey();
  if (keys.empty()) return Fail("missing primary key declaration");
  std::map<std::string, HashValue> condition;
  // Reads the model directly and not through Columns, so excluding a key column does not take it
  // out of the condition.
  for (const auto& [name, value] : model_->DBColumns()) {
    if (std::find(keys.begin(), keys.end(), name) != keys.end()) condition.emplace(name, value);
  }
  return HashExp(std::move(condition));
}

Result<> ModelQuery::Insert(const std::vector<std::string>& columns) {
  auto keys = model_->PrimaryKey();
  std::map<std::string, Arg> values;
  bool key_from_db = false;
  for (auto& [name, value] : Columns(columns)) {
    bool is_key = std::find(keys.begin(), keys.end(), name) != keys.end();
    // The database hands back a single id, so just a one-column key can be left to it; the columns
    // of a composite key are inserted as they are, empty or not.
    if (is_key && keys.size() == 1 && IsEmptyKey(value)) {
      key_from_db = true;
      continue;
    }
    values.emplace(name, std::move(value));
  }
  ExecutorBuilder builder(executor_);
  Query q = builder.Insert(model_->TableName(), values);
  // Passing null would wipe out the default context that the query took from the executor's
  // settings.
  if (context_) q.WithContext(context_);
  auto result = q.Execute();
  if (!result) return Fail(result.error());
  if (key_from_db) model_->SetInsertId(result->last_insert_id);
  return {};
}

Result<ExecResult> ModelQuery::Update(const std::vector<std::string>& columns) {
  auto condition = KeyCondition();
  if (!condition) return Fail(condition.error());
  auto keys = model_->PrimaryKey();
  std::map<std::string, Arg> values;
  for (auto& [name, value] : Columns(columns)) {
    // Key columns identify the row and are not written, even when the caller lists them.
    if (std::find(keys.begin(), keys.end(), name) != keys.end()) continue;
    values.emplace(name, std::move(value));
  }
  ExecutorBuilder builder(executor_);
  Query q = builder.Update(model_->TableName(), values, *condition);
  if (context_) q.WithContext(context_);
  return q.Execute();
}

Result<> ModelQuery::Delete() {
  auto condition = KeyCondition();
  if (!condition) return Fail(condition.error());
  ExecutorBuilder builder(executor_);
  Query q = builder.Delete(model_->TableName(), *condition);
  if (context_) q.WithContext(context_);
  auto result = q.Execute();
  // The affected count is dropped here, so deleting a row that does not exist succeeds.
  if (!result) return Fail(result.error());
  return {};
}

}  // namespace kd::dbx
