// The system tables' definitions.
#pragma once

#include "dbx/builder.h"
#include "tools/errors/error.h"

namespace kd::core {

// Creates "_collections" with its type index.
Result<> CreateCollectionsTable(dbx::Builder& db);

// Creates "_params", the table of named values (the settings among them), when missing.
Result<> CreateParamsTable(dbx::Builder& db);

// Creates "_logs" and its indexes in the auxiliary database, when missing.
Result<> CreateLogsTable(dbx::Builder& db);

}  // namespace kd::core
