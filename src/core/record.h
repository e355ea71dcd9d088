// Record: one row of a collection: its field values (JSON values: text, numbers, booleans, lists,
// date-times in their text form, raw JSON), the values as last loaded or saved, and internal
// entries that are never exported. The save, validation and JSON export around it grow with the
// record model.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/base_model.h"
#include "core/collection.h"
#include "core/model.h"
#include "dbx/rows.h"

namespace kd::core {

// Entries whose key starts with this are internal: kept on the record, never exported.
inline constexpr char kInternalEntryPrefix[] = "@kdInternal";

class Record : public BaseModel, public HookTagger, public dbx::Scanner {
 public:
  explicit Record(std::shared_ptr<const core::Collection> collection)
      : collection_(std::move(collection)) {}

  const std::shared_ptr<const core::Collection>& Collection() const { return collection_; }

  std::string TableName() const override;
  // The tags of the record's events: its collection's name, then its id.
  std::vector<std::string> HookTags() const override;

  // The value under key as it is kept (null when absent).
  const boost::json::value& GetRaw(std::string_view key) const;
  bool Has(std::string_view key) const { return data_.find(key) != data_.end(); }
  // Stores the value as it is; "id" also sets the record's id.
  void SetRaw(std::string key, boost::json::value value);

  // The values as last loaded from or saved to the database.
  const boost::json::value& OriginalRaw(std::string_view key) const;
  // Marks the current values as the stored state.
  void SnapshotOriginal() { original_ = data_; }

  const std::map<std::string, boost::json::value, std::less<>>& Data() const { return data_; }

  // Reads a row of the collection's table: every column as its plain value, then the stored
  // state is the loaded one.
  Result<> ScanRow(const dbx::RowView& row) override;

 private:
  std::shared_ptr<const core::Collection> collection_;
  std::map<std::string, boost::json::value, std::less<>> data_;
  std::map<std::string, boost::json::value, std::less<>> original_;
};

}  // namespace kd::core
