// CollectionsIndex: an immutable snapshot of the collections for the lookups every request makes
// (by id, by name in any letter case, the auth collections). Built once per reload and shared;
// a lookup neither allocates nor scans.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tools/strings/strings.h"

namespace kd::core {

class Collection;

class CollectionsIndex {
 public:
  using List = std::vector<std::shared_ptr<const Collection>>;

  // generation orders the snapshots of one application: a snapshot replaces only older ones.
  CollectionsIndex(List all, uint64_t generation);
  CollectionsIndex(const CollectionsIndex&) = delete;
  CollectionsIndex& operator=(const CollectionsIndex&) = delete;

  // Every collection, by creation time.
  const List& All() const { return all_; }
  // The first collection whose id equals the text exactly or whose name equals it without ASCII
  // letter case; null when there is none.
  const std::shared_ptr<const Collection>* Find(std::string_view name_or_id) const;
  // The auth collections, by creation time.
  const List& Auth() const { return auth_; }
  uint64_t Generation() const { return generation_; }

 private:
  List all_;
  List auth_;
  // Keys are views of the ids and names of the collections in all_, which live as long as this.
  std::unordered_map<std::string_view, size_t> by_id_;
  std::unordered_map<std::string_view, size_t, strings::FoldHashASCII, strings::FoldEqualASCII>
      by_name_;
  uint64_t generation_;
};

}  // namespace kd::core
