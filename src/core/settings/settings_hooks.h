// The system handlers that keep the in-memory settings in step with their "_params" row: every
// save of the row reloads them, the row cannot be deleted, and renaming a collection renames the
// rate-limit rules labelled after it.
#pragma once

namespace kd::core {

class App;

inline constexpr char kSettingsSystemHookId[] = "__kdSettingsSystemHook__";

void RegisterSettingsHooks(const App& app);

}  // namespace kd::core
