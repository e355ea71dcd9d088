// Processing of the SQL text of a statement: {{table}} and [[column]] become quoted names,
// {:name} becomes a positional placeholder whose name is recorded in order.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dbx/dialect.h"
#include "dbx/params.h"

namespace kd::dbx {

struct ProcessedSQL {
  std::string sql;                        // ready for the driver
  std::vector<std::string> placeholders;  // parameter names, one per placeholder, in order
};

ProcessedSQL ProcessSQL(std::string_view sql, const Dialect& dialect);

// ProcessSQL through a per-thread cache of the most used texts (statements are mostly the same
// few shapes, built again for every request).
std::shared_ptr<const ProcessedSQL> CachedProcessSQL(std::string_view sql, const Dialect& dialect);

// The SQL as written with every {:name} replaced by the log text of its value; the values of
// parameters for which is_secret answers true are written as a mask instead.
std::string LogSQL(std::string_view sql, const Params& params,
                   const std::function<bool(const std::string&)>& is_secret);

inline constexpr char kSecretMask[] = "'******'";

}  // namespace kd::dbx
