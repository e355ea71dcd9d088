// The system tables' definitions.
#pragma once

#include "dbx/builder.h"
#include "tools/errors/error.h"

namespace kd::core {

// Creates "_collections" with its type index.
Result<> CreateCollectionsTable(dbx::Builder& db);

// Creates "_params", the table of application-wide values (the settings row among them).
Result<> CreateParamsTable(dbx::Builder& db);

}  // namespace kd::core
