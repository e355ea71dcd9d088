// The system tables' definitions.
#pragma once

#include "dbx/builder.h"
#include "tools/errors/error.h"

namespace kd::core {

// Creates "_collections" with its type index.
Result<> CreateCollectionsTable(dbx::Builder& db);

}  // namespace kd::core
