// The SELECT statement of a view collection: checked to be one read-only statement, parsed into
// its columns and sources, and turned into a SQL view.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/app/app.h"
#include "tools/errors/error.h"

namespace kd::core {

// One column or source of a query: its text as written and the name it goes by.
struct QueryIdentifier {
  std::string original;
  std::string alias;
};

struct ParsedQuery {
  std::vector<QueryIdentifier> columns;  // the SELECT list
  std::vector<QueryIdentifier> tables;   // the FROM sources, then the JOIN sources
};

// The columns and sources of a SELECT statement.
Result<ParsedQuery> ParseQueryIdentifiers(std::string_view select_query);

// The query trimmed of blanks and ";" at both ends; refused unless it is one read-only statement
// (a validation error under "viewQuery", before anything runs).
Result<std::string> CleanViewQuery(const App& app, std::string_view select_query);

// Creates (or replaces) the view, in a transaction on the write connection.
Result<> SaveView(const App& app, std::string_view name, std::string_view select_query);
Result<> DeleteView(const App& app, std::string_view name);

// The column information of the query, through a temporary view.
Result<std::vector<TableInfoRow>> QueryTableInfo(const App& app, std::string_view select_query);

// The query with its id column cast to text when it is not text already.
Result<std::string> NormalizeViewQueryId(const App& app, std::string_view select_query);

}  // namespace kd::core
