// TEMPORARY: stands in for the collections cache lookup until the collection queries land on
// this branch; delete this file when merging them (they define FindCachedCollection).
#include "core/collection_lookup.h"

namespace kd::core {

Result<std::shared_ptr<const Collection>> FindCachedCollection(const App&, std::string_view) {
  return Fail("collections are not loaded");
}

}  // namespace kd::core
