#include "core/record.h"

namespace kd::core {
namespace {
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
  if (key == "id") Id = value.is_string() ? std::string(value.get_string()) : std::string();
  data_.insert_or_assign(std::move(key), std::move(value));
}

const boost::json::value& Record::OriginalRaw(std::string_view key) const {
  auto it = original_.find(key);
  return it == original_.end() ? Null() : it->second;
}

}  // namespace kd::core
