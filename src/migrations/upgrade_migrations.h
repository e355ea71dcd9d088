// The migrations that bring databases of the previous layout to the current one; on a database
// made by this version they change nothing.
#pragma once

#include "core/db/migrations_runner.h"

namespace kd::migrations {

void AddUpgradeMigrations(core::MigrationsList& list);

}  // namespace kd::migrations
