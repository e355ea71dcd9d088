// The system handlers that give collections their behaviour on save and delete: the bridge from
// the model hooks, the save preparation and execution (record table in the same transaction),
// the delete checks, and the cache reloads.
#pragma once

namespace kd::core {

class App;

inline constexpr char kCollectionSystemHookId[] = "__kdCollectionSystemHook__";

void RegisterCollectionHooks(const App& app);

}  // namespace kd::core
