#include "core/collections/collections_index.h"

#include <algorithm>

#include "core/collections/collection.h"

namespace kd::core {

CollectionsIndex::CollectionsIndex(List all, uint64_t generation)
    : all_(std::move(all)), generation_(generation) {
  by_id_.reserve(all_.size());
  by_name_.reserve(all_.size());
  for (size_t i = 0; i < all_.size(); ++i) {
    const Collection& c = *all_[i];
    // emplace keeps the first of equal keys, as a scan in list order would find it.
    by_id_.emplace(c.Id, i);
    by_name_.emplace(c.Name, i);
    if (c.IsAuth()) auth_.push_back(all_[i]);
  }
}

const std::shared_ptr<const Collection>* CollectionsIndex::Find(std::string_view name_or_id) const {
  size_t found = all_.size();
  if (auto it = by_id_.find(name_or_id); it != by_id_.end()) found = it->second;
  if (auto it = by_name_.find(name_or_id); it != by_name_.end())
    found = std::min(found, it->second);
  return found < all_.size() ? &all_[found] : nullptr;
}

}  // namespace kd::core
