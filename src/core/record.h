// Record: one row of a collection. This is the identity part that events rely on (its collection
// and id); field values, the original copy and the JSON form grow around it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/collection.h"

namespace kd::core {

class Record {
 public:
  explicit Record(std::shared_ptr<const core::Collection> collection)
      : collection_(std::move(collection)) {}

  const std::shared_ptr<const core::Collection>& Collection() const { return collection_; }

  std::string Id;

  // The tags of the record's events: its collection's name, then its id.
  std::vector<std::string> HookTags() const;

 private:
  std::shared_ptr<const core::Collection> collection_;
};

}  // namespace kd::core
