// The fields of a view collection, inferred from its SELECT statement.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/app/app.h"
#include "core/fields/fields_list.h"

namespace kd::core {

class Collection;

// One column of a view query: the inferred field and, for a column copied from a collection
// field, where it comes from.
struct QueryField {
  FieldPtr field;
  std::shared_ptr<const Collection> collection;
  FieldPtr original;
};

// The query's columns by alias.
Result<std::map<std::string, QueryField>> ParseQueryToFields(const App& app,
                                                             std::string_view select_query);

// The fields of a view collection with this query, in the query's column order.
Result<FieldsList> CreateViewFields(const App& app, std::string_view select_query);

}  // namespace kd::core
