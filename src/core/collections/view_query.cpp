/*
 * Handles the SQL text behind views: it splits a SELECT into columns and tables, checks it and
 * stores it as a SQLite view. ParseQueryIdentifiers is a token scan rather than a full SQL parser
 * and needs no database. SaveView passes the query through CleanViewQuery before creating the
 * view, and QueryTableInfo saves a temporary view to learn the column names and types.
 * NormalizeViewQueryId uses that table information first and the token scan only when the id needs
 * a cast.
 */
#include "core/collections/view_query.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>

#include "dbx/builder.h"
#include "tools/security/random.h"
#include "tools/strings/strings.h"
#include "tools/tokenizer/tokenizer.h"
#include "tools/validation/validation.h"

namespace kd::core {
namespace {

// Blanks go before semicolons, so a semicolon followed by a newline is still found at the end. The
// result points into the argument, which must outlive it.
std::string_view TrimQuery(std::string_view q) {
  auto is_trim = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!q.empty() && is_trim(q.front())) q.remove_prefix(1);
  while (!q.empty() && is_trim(q.back())) q.remove_suffix(1);
  while (!q.empty() && q.front() == ';') q.remove_prefix(1);
  while (!q.empty() && q.back() == ';') q.remove_suffix(1);
  return q;
}

// Reports the reason as a validation error on the viewQuery field.
Error InvalidViewQuery(const std::string& reason) {
  validation::Errors errors;
  errors.entries.emplace("viewQuery",
                         validation::FieldError{"validation_invalid_view_query", reason});
  return errors.ToError();
}

std::string TrimChars(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  // Text made up entirely of trimmed characters gives an empty string.
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(chars);
  return std::string(s.substr(b, e - b + 1));
}

// Trims every "."-separated segment of the text of the given characters.
std::string TrimSegments(std::string_view text, std::string_view chars) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    // The start check keeps the dot when the first segment came out empty.
    if (!out.empty() || start > 0) out += '.';
    // At the last segment dot is npos, and substr cuts the oversized length down to the rest of
    // the text. As an example, [[p]].[[title]] becomes p.title.
    out += TrimChars(text.substr(start, dot - start), chars);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Turns a list of columns or tables into original and alias pairs. One piece such as p.title gets
// the alias title, two pieces are expression and alias, and three need "as" in the middle. Any
// other number of pieces is an error, which reaches the caller of ParseQueryIdentifiers.
Result<std::vector<QueryIdentifier>> ExtractIdentifiers(std::string_view part) {
  tokenizer::Tokenizer items(part, {});
  auto list = items.ScanAll();
  if (!list) return Fail(list.error());
  std::vector<QueryIdentifier> out;
  for (const auto& item : *list) {
    tokenizer::Options blanks;
    blanks.separators = {U' ', U'\n', U'\t'};
    tokenizer::Tokenizer pieces_tokenizer(item, blanks);
    auto pieces = pieces_tokenizer.ScanAll();
    if (!pieces) return Fail(pieces.error());
    QueryIdentifier id;
    if (pieces->size() == 1) {
      id.original = (*pieces)[0];
      auto dot = id.original.rfind('.');
      id.alias = dot == std::string::npos ? id.original : id.original.substr(dot + 1);
    } else if (pieces->size() == 2) {
      id.original = (*pieces)[0];
      id.alias = (*pieces)[1];
    } else if (pieces->size() == 3) {
      if (strings::ToLowerASCII((*pieces)[1]) != "as") {
        return Failf("invalid identifier part - expected \"as\", got {}", (*pieces)[1]);
      }
      id.original = (*pieces)[0];
      id.alias = (*pieces)[2];
    } else {
      return Failf("invalid identifier parts {}", fmt::join(*pieces, " "));
    }
    id.original = TrimSegments(id.original, "`\"[];");
    // Single quotes are trimmed from the alias alone, since SQLite accepts 'name' as an alias; in
    // the original they delimit a string value.
    id.alias = TrimSegments(id.alias, "`\"[];'");
    out.push_back(std::move(id));
  }
  return out;
}

}  // namespace

Result<ParsedQuery> ParseQueryIdentifiers(std::string_view select_query) {
  static const RE2 kComments(R"((?m)(/\*[\s\S]*?\*/)|(--.+$))");
  static const RE2 kJoins(
      R"((?im)\s+(full\s+outer\s+join|left\s+outer\s+join|right\s+outer\s+join|full\s+join|cross\s+join|inner\s+join|outer\s+join|left\s+join|right\s+join|join)\s+?)");
  static const RE2 kClauses(R"((?im)\s+(where|group\s+by|having|order|limit|with)\s+?)");

  std::string q(TrimQuery(select_query));
  // Comments go first, so that keywords inside them are not taken for clauses.
  RE2::GlobalReplace(&q, kComments, " ");
  // Joins of several words shrink to one marker, so the scan below can recognize them as a single
  // token. The blank required after the keyword keeps longer names that begin with it from
  // matching.
  RE2::GlobalReplace(&q, kJoins, " __kd_join__ ");
  RE2::GlobalReplace(&q, kClauses, " __kd_discard__ ");

  tokenizer::Options options;
  options.separators = {U',', U' ', U'\n', U'\t'};
  // The separators stay on the tokens because the commas must survive into the parts, where they
  // divide one column or table from the next.
  options.keep_separator = true;
  tokenizer::Tokenizer tokens(q, options);
  auto all = tokens.ScanAll();
  if (!all) return Fail(all.error());

  enum Part { kNone, kSelect, kFrom, kJoin, kSkip };
  // Text before the first select belongs to no part and is dropped.
  Part part = kNone;
  std::string select_part, from_part, join_part;
  for (const auto& raw : *all) {
    // The lower-case copy serves only to recognize keywords; the parts below receive the text in
    // its original case.
    std::string token = strings::ToLowerASCII(TrimChars(raw, " \n\t"));
    std::string trimmed_comma = TrimChars(token, ",");
    if (trimmed_comma == "select") {
      part = kSelect;
    } else if (trimmed_comma == "from") {
      part = kFrom;
    } else if (trimmed_comma == "distinct") {
      // Left in place, distinct would be read as an extra piece of the first column.
      continue;
    } else if (trimmed_comma == "__kd_join__") {
      if (part == kJoin) join_part += ",";
      part = kJoin;
    } else if (trimmed_comma == "__kd_discard__") {
      part = kSkip;
    } else if (part == kJoin && trimmed_comma == "on") {
      // The condition after "on" names columns, not tables, so it is left out of the join part.
      // Outside a join, "on" is ordinary text.
      part = kSkip;
    } else {
      std::string* target = part == kSelect ? &select_part
                            : part == kFrom ? &from_part
                            : part == kJoin ? &join_part
                                            : nullptr;
      if (target != nullptr) *target += " " + TrimChars(raw, " \n\t");
    }
  }
  ParsedQuery parsed;
  auto columns = ExtractIdentifiers(select_part);
  if (!columns) return Fail(columns.error());
  parsed.columns = std::move(*columns);
  auto from = ExtractIdentifiers(from_part);
  if (!from) return Fail(from.error());
  auto joins = ExtractIdentifiers(join_part);
  if (!joins) return Fail(joins.error());
  parsed.tables = std::move(*from);
  // The joined tables follow those of FROM, because ParseQueryToFields takes the first table as
  // the main one.
  parsed.tables.insert(parsed.tables.end(), joins->begin(), joins->end());
  return parsed;
}

// Returns the trimmed query or a validation error. The check wraps the query in SELECT * FROM
// (...), the same form SaveView stores, so a query that cannot stand as a subquery is refused
// here.
Result<std::string> CleanViewQuery(const App& app, std::string_view select_query) {
  std::string query(TrimQuery(select_query));
  if (query.empty()) return Fail(InvalidViewQuery("The view query cannot be empty."));
  tokenizer::Options semicolons;
  semicolons.separators = {U';'};
  tokenizer::Tokenizer statements(query, semicolons);
  auto all = statements.ScanAll();
  if (!all) return Fail(InvalidViewQuery(all.error().Message()));
  // Outer semicolons are already trimmed, so a second token means a second statement.
  if (all->size() > 1) return Fail(InvalidViewQuery("multiple statements are not supported"));
  // Prepared, never run: the view must only ever read.
  if (auto r = dbx::CheckSingleReadOnlyStatement(*app.NonconcurrentDB(),
                                                 "SELECT * FROM (" + query + ")");
      !r) {
    return Fail(InvalidViewQuery(r.error().Message()));
  }
  return query;
}

// Succeeds when the view does not exist, which SaveView relies on for a first save.
Result<> DeleteView(const App& app, std::string_view name) {
  return app.NonconcurrentDB()->Exec("DROP VIEW IF EXISTS " +
                                     app.NonconcurrentDB()->QuoteTableName(std::string(name)));
}

// Replaces a view of the same name: the old one is dropped, then the new one is created and read
// once, all in one transaction.
Result<> SaveView(const App& app, std::string_view name, std::string_view select_query) {
  return app.RunInTransaction([&](const App& tx) -> Result<> {
    if (auto r = DeleteView(tx, name); !r) return r;
    auto query = CleanViewQuery(tx, select_query);
    if (!query) return Fail(query.error());
    auto& db = *tx.NonconcurrentDB();
    if (auto r = db.Exec("CREATE VIEW " + db.QuoteTableName(std::string(name)) +
                         " AS SELECT * FROM (" + *query + ")");
        !r) {
      return r;
    }
    // SQLite reports a broken view only when it is read.
    if (auto info = tx.TableInfo(name); !info) {
      (void)DeleteView(tx, name);
      // The caller gets the read error, not the outcome of the cleanup drop.
      return Fail(info.error());
    }
    return {};
  });
}

// Has SQLite describe the query's columns by saving it under a random temporary name, reading the
// table information and dropping the view again. An invalid query fails in SaveView with its
// validation error.
Result<std::vector<TableInfoRow>> QueryTableInfo(const App& app, std::string_view select_query) {
  std::vector<TableInfoRow> rows;
  auto r = app.RunInTransaction([&](const App& tx) -> Result<> {
    std::string temp = "_temp_" + security::PseudorandomString(6);
    if (auto saved = SaveView(tx, temp, select_query); !saved) return saved;
    auto info = tx.TableInfo(temp);
    // The drop comes before either result is checked, so that a failed read does not leave the
    // temporary view behind.
    auto dropped = DeleteView(tx, temp);
    if (!info && !dropped) return Fail(Error::Join({info.error(), dropped.error()}));
    if (!info) return Fail(info.error());
    if (!dropped) return dropped;
    rows = std::move(*info);
    return {};
  });
  if (!r) return Fail(r.error());
  return rows;
}

// Makes sure the id column has type text. A query that already reports a text id is returned
// trimmed but otherwise unchanged; anything else is wrapped in an outer SELECT.
Result<std::string> NormalizeViewQueryId(const App& app, std::string_view select_query) {
  std::string query(TrimQuery(select_query));
  auto info = QueryTableInfo(app, query);
  if (!info) return Fail(info.error());
  for (const auto& column : *info) {
    if (strings::ToLowerASCII(column.Name) == "id" && strings::ToLowerASCII(column.Type) == "text")
      return query;
  }
  auto parsed = ParseQueryIdentifiers(query);
  if (!parsed) return Fail(parsed.error());
  std::vector<std::string> columns;
  // The outer SELECT uses aliases only, since the inner query has already computed the
  // expressions. SELECT 1 as id, name FROM t becomes SELECT CAST([[id]] as TEXT) [[id]],[[name]]
  // FROM (SELECT 1 as id, name FROM t).
  for (const auto& c : parsed->columns) {
    if (c.alias == "id") {
      columns.push_back(fmt::format("CAST([[{0}]] as TEXT) [[{0}]]", c.alias));
    } else {
      columns.push_back("[[" + c.alias + "]]");
    }
  }
  return fmt::format("SELECT {} FROM ({})", fmt::join(columns, ","), query);
}

}  // namespace kd::core
