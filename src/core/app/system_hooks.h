// The handlers and jobs the application registers on itself when it is created.
#pragma once

#include "core/app/app.h"

namespace kd::core {

inline constexpr char kCronStartHandlerId[] = "__kdCronStart__";
inline constexpr char kDBOptimizeJobId[] = "__kdDBOptimize__";

void RegisterSystemHooks(const App& app);

// The daily database upkeep: WAL checkpoints of both databases and the planner's statistics.
void OptimizeDatabases(const App& app);

}  // namespace kd::core
