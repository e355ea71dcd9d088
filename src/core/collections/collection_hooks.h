// The system handlers that give collections their behaviour on save and delete: the bridge from
// the model hooks, the save preparation and execution (record table in the same transaction),
// the delete checks, and the cache reloads.
#pragma once

#include <string_view>

#include "tools/errors/error.h"

namespace kd::core {

class App;
class Collection;

inline constexpr char kCollectionSystemHookId[] = "__kdCollectionSystemHook__";

void RegisterCollectionHooks(const App& app);

// Whether a row of "_collections" has exactly this id.
Result<bool> CollectionIdExists(const App& app, std::string_view id);

// A new collection whose generated id is taken gets the next free one ("...2", "...3"), and the
// index names made from the old id follow it. Collections that are saved, or whose id was chosen
// by the caller, are left as they are.
Result<> UpdateGeneratedIdIfExists(const App& app, Collection& collection);

}  // namespace kd::core
