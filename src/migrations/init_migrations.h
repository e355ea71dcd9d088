// The migrations that create the system tables and the system collections.
#pragma once

#include "core/db/migrations_runner.h"

namespace kd::migrations {

// "1640988000_aux_init" (the logs table) and "1640988000_init" (params, collections and the
// system collections).
void AddInitMigrations(core::MigrationsList& list);

}  // namespace kd::migrations
