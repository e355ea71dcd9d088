// Finding a collection by name or id, for code below the collection queries (the relation field's
// settings checks).
#pragma once

#include <memory>
#include <string_view>

#include "tools/errors/error.h"

namespace kd::core {

class App;
class Collection;

// The collection from the cache (or the database while the cache is not loaded); "no rows" when
// there is none.
Result<std::shared_ptr<const Collection>> FindCachedCollection(const App& app,
                                                               std::string_view name_or_id);

}  // namespace kd::core
