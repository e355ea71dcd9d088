/*
 * Keeps a row as two maps, the current values and a snapshot of the stored ones. ScanRow fills the
 * current map through SetRaw, which also keeps Id in step with the "id" column, then copies it
 * into the snapshot, so both agree right after a load.
 */
#include "core/record.h"

namespace kd::core {
namespace {
// One shared null with static life, so the getters can return a reference for a missing key.
const boost::json::value& Null() {
  static const boost::json::value null;
  return null;
}
}  // namespace

std::string Record::TableName() const { return collection_ ? collection_->Name : ""; }

std::vector<std::string> Record::HookTags() const {
  if (!collection_) return {};
  return {collection_->Name, collection_->Id};
}

const boost::json::value& Record::GetRaw(std::string_view key) const {
  auto it = data_.find(key);
  return it == data_.end() ? Null() : it->second;
}

void Record::SetRaw(std::string key, boost::json::value value) {
  // An id that is not text clears Id instead of being converted.
  if (key == "id") Id = value.is_string() ? std::string(value.get_string()) : std::string();
  data_.insert_or_assign(std::move(key), std::move(value));
}

Result<> Record::ScanRow(const dbx::RowView& row) {
  for (int i = 0; i < row.ColumnCount(); ++i) {
    dbx::Value v = row.Get(i);
    boost::json::value json = std::visit(
        [](auto&& x) -> boost::json::value {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            return nullptr;
          } else if constexpr (std::is_same_v<T, dbx::Blob>) {
            return boost::json::value(x.bytes);
          } else {
            return boost::json::value(x);
          }
        },
        v);
    SetRaw(row.Columns()[static_cast<size_t>(i)], std::move(json));
  }
  MarkAsNotNew();
  SnapshotOriginal();
  return {};
}

const boost::json::value& Record::OriginalRaw(std::string_view key) const {
  auto it = original_.find(key);
  return it == original_.end() ? Null() : it->second;
}

}  // namespace kd::core
