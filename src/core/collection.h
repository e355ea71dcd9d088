// Collection: a named set of typed fields whose records live in a table or view of their own.
// This is the identity part that events and records rely on; the schema grows around it.
#pragma once

#include <string>
#include <vector>

#include "core/fields_list.h"

namespace kd::core {

class Collection {
 public:
  std::string Id;
  std::string Name;
  std::string Type;  // "base", "auth" or "view"
  FieldsList Fields;

  // The tags of the collection's events: the id, then the name, each when not empty.
  std::vector<std::string> HookTags() const;
};

}  // namespace kd::core
