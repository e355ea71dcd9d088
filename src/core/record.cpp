#include "core/record.h"

namespace kd::core {

std::vector<std::string> Record::HookTags() const {
  if (!collection_) return {};
  return {collection_->Name, collection_->Id};
}

}  // namespace kd::core
