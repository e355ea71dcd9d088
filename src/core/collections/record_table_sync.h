// Keeping a collection's record table in line with its definition: create, rename, add, drop and
// rename columns (data kept), convert single/multiple values, rebuild indexes.
#pragma once

#include <memory>

#include "core/app/app.h"
#include "tools/errors/error.h"

namespace kd::core {

class Collection;

// Brings the table of new_collection in line with it; old_collection is null on create. Does
// nothing for views. Runs in one transaction on the write connection; index failures come back
// as validation errors under "indexes".
Result<> SyncRecordTableSchema(const App& app, const Collection& new_collection,
                               const Collection* old_collection);

}  // namespace kd::core
