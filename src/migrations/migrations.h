// The system's own migrations and the functions that run the migration lists.
#pragma once

#include <string>
#include <vector>

#include "core/app/app.h"
#include "tools/errors/error.h"

namespace kd::migrations {

// Fills the system list once per process; later calls do nothing.
void RegisterSystemMigrations();

// Apply the pending migrations of the system list, of the application list, or of both (system
// first) on the application's "_migrations" table. Return the applied names.
Result<std::vector<std::string>> RunSystemMigrations(const core::App& app);
Result<std::vector<std::string>> RunAppMigrations(const core::App& app);
Result<std::vector<std::string>> RunAllMigrations(const core::App& app);

}  // namespace kd::migrations
