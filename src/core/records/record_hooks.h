// The system handlers around every record save, validation and delete: the bridge from the
// model hooks, the fields' interceptors, value validation, token key renewal, the check that
// auth record ids are unique across auth collections, and relation clean-up (cascades) on delete.
#pragma once

namespace kd::core {

class App;

inline constexpr char kRecordSystemHookId[] = "__kdRecordSystemHook__";

void RegisterRecordHooks(const App& app);

}  // namespace kd::core
