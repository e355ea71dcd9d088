/*
 * Builds the tags anew on each call, so a renamed collection yields its current name.
 */
#include "core/collection.h"

namespace kd::core {

std::vector<std::string> Collection::HookTags() const {
  std::vector<std::string> tags;
  if (!Id.empty()) tags.push_back(Id);
  if (!Name.empty()) tags.push_back(Name);
  return tags;
}

}  // namespace kd::core
