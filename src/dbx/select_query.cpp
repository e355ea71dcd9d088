/*
 * Collects the parts of a SELECT and writes them out as one Query. The chained setters merely
 * record their arguments in info_; no SQL exists until Build writes the clauses in the order the
 * grammar demands, whatever order the setters were called in. Conditions are rendered at that
 * point, and their values join a copy of the bound parameters, which goes to the Query together
 * with the context. One and Model may first fill in the table or add the key condition, then build
 * and run.
 */
#include "dbx/select_query.h"

#include <cctype>
#include <limits>

#include "dbx/model_query.h"
#include "tools/strings/strings.h"

namespace kd::dbx {
namespace {

// The dot and dash let a dotted name such as "u.name" scan as one word, so it is not cut in the
// middle when looking for an alias.
bool IsAliasChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

// Splits "name AS alias" or "name alias" into the name and the alias (empty when none).
std::pair<std::string_view, std::string_view> SplitAlias(std::string_view text) {
  // Scans back from the end over the last word. For "users AS u" start is 9, the position of "u".
  size_t end = text.size();
  size_t start = end;
  while (start > 0 && IsAliasChar(text[start - 1])) --start;
  // No alias when the text ends in another character, as "COUNT(*)" does, when the whole text is
  // one word, or when no space precedes the last word.
  if (start == end || start == 0 || !std::isspace(static_cast<unsigned char>(text[start - 1]))) {
    return {text, {}};
  }
  std::string_view alias = text.substr(start);
  size_t name_end = start;
  while (name_end > 0 && std::isspace(static_cast<unsigned char>(text[name_end - 1]))) --name_end;
  // An optional AS keyword between spaces.
  if (name_end >= 3 && strings::EqualFoldASCII(text.substr(name_end - 2, 2), "as") &&
      std::isspace(static_cast<unsigned char>(text[name_end - 3]))) {
    // Drops the keyword and the spaces before it: with "users AS u" name_end goes from 8 to 6 and
    // then to 5, leaving "users". The space required before AS keeps a name that merely ends in
    // "as", such as "atlas a", intact.
    name_end -= 2;
    while (name_end > 0 && std::isspace(static_cast<unsigned char>(text[name_end - 1]))) --name_end;
  }
  // Nothing but spaces, or spaces and AS, came before the last word, so the text is returned
  // whole.
  if (name_end == 0) return {text, {}};
  return {text.substr(0, name_end), alias};
}

std::string_view Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Appends the items, each written by write(out, item), separated by sep.
template <class Items, class Write>
void AppendJoined(std::string& out, const Items& items, std::string_view sep, Write write) {
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.append(sep);
    first = false;
    write(out, item);
  }
}

}  // namespace

// The context is read through the member, because the parameter has been moved from by then. This
// relies on executor_ being declared before context_, and the executor must not be null.
SelectQuery::SelectQuery(std::shared_ptr<Executor> executor)
    : executor_(std::move(executor)), context_(executor_->Settings()->context) {}

SelectQuery& SelectQuery::Select(std::vector<std::string> columns) {
  info_.selects = std::move(columns);
  return *this;
}
SelectQuery& SelectQuery::AndSelect(std::vector<std::string> columns) {
  info_.selects.insert(info_.selects.end(), columns.begin(), columns.end());
  return *this;
}
SelectQuery& SelectQuery::Distinct(bool distinct) {
  info_.distinct = distinct;
  return *this;
}
SelectQuery& SelectQuery::SelectOption(std::string option) {
  info_.select_option = std::move(option);
  return *this;
}
SelectQuery& SelectQuery::From(std::vector<std::string> tables) {
  info_.from = std::move(tables);
  return *this;
}
// Replaces the whole condition, including what AndWhere and OrWhere added before; a null
// expression clears it.
SelectQuery& SelectQuery::Where(ExpressionPtr e) {
  info_.where = std::move(e);
  return *this;
}
SelectQuery& SelectQuery::AndWhere(ExpressionPtr e) {
  // The condition so far becomes the first operand as a unit, so call order sets the nesting:
  // Where(a), OrWhere(b), AndWhere(c) combines as (a or b) and c. With no condition yet, e is
  // taken as it is.
  info_.where = info_.where ? And({info_.where, std::move(e)}) : std::move(e);
  return *this;
}
SelectQuery& SelectQuery::OrWhere(ExpressionPtr e) {
  info_.where = info_.where ? Or({info_.where, std::move(e)}) : std::move(e);
  return *this;
}
// Joins are kept in call order and written in that order, so a join may refer to tables joined
// before it. The type is put into the SQL as given.
SelectQuery& SelectQuery::Join(std::string type, std::string table, ExpressionPtr on) {
  info_.joins.push_back({std::move(type), std::move(table), std::move(on)});
  return *this;
}
SelectQuery& SelectQuery::InnerJoin(std::string table, ExpressionPtr on) {
  return Join("INNER JOIN", std::move(table), std::move(on));
}
SelectQuery& SelectQuery::LeftJoin(std::string table, ExpressionPtr on) {
  return Join("LEFT JOIN", std::move(table), std::move(on));
}
SelectQuery& SelectQuery::RightJoin(std::string table, ExpressionPtr on) {
  return Join("RIGHT JOIN", std::move(table), std::move(on));
}
SelectQuery& SelectQuery::OrderBy(std::vector<std::string> columns) {
  info_.order_by = std::move(columns);
  return *this;
}
SelectQuery& SelectQuery::AndOrderBy(std::vector<std::string> columns) {
  info_.order_by.insert(info_.order_by.end(), columns.begin(), columns.end());
  return *this;
}
SelectQuery& SelectQuery::GroupBy(std::vector<std::string> columns) {
  info_.group_by = std::move(columns);
  return *this;
}
SelectQuery& SelectQuery::AndGroupBy(std::vector<std::string> columns) {
  info_.group_by.insert(info_.group_by.end(), columns.begin(), columns.end());
  return *this;
}
SelectQuery& SelectQuery::Having(ExpressionPtr e) {
  info_.having = std::move(e);
  return *this;
}
SelectQuery& SelectQuery::AndHaving(ExpressionPtr e) {
  info_.having = info_.having ? And({info_.having, std::move(e)}) : std::move(e);
  return *this;
}
SelectQuery& SelectQuery::OrHaving(ExpressionPtr e) {
  info_.having = info_.having ? Or({info_.having, std::move(e)}) : std::move(e);
  return *this;
}
SelectQuery& SelectQuery::Union(Query q) {
  // The query is held by shared pointer, so the copies that Info() returns refer to the same Query
  // object.
  info_.unions.push_back({false, std::make_shared<Query>(std::move(q))});
  return *this;
}
SelectQuery& SelectQuery::UnionAll(Query q) {
  info_.unions.push_back({true, std::make_shared<Query>(std::move(q))});
  return *this;
}
SelectQuery& SelectQuery::Limit(int64_t limit) {
  info_.limit = limit;
  return *this;
}
SelectQuery& SelectQuery::Offset(int64_t offset) {
  info_.offset = offset;
  return *this;
}
// Drops all parameters bound earlier; AndBind keeps them and overwrites just those with the same
// name.
SelectQuery& SelectQuery::Bind(const Params& params) {
  info_.params = params;
  return *this;
}
SelectQuery& SelectQuery::AndBind(const Params& params) {
  for (const auto& [k, v] : params) info_.params.insert_or_assign(k, v);
  return *this;
}
SelectQuery& SelectQuery::PreFragment(std::string fragment) {
  info_.pre_fragment = std::move(fragment);
  return *this;
}
SelectQuery& SelectQuery::PostFragment(std::string fragment) {
  info_.post_fragment = std::move(fragment);
  return *this;
}
SelectQuery& SelectQuery::WithContext(ContextPtr context) {
  context_ = std::move(context);
  return *this;
}
// Holds a single hook: a second call replaces the first.
SelectQuery& SelectQuery::WithBuildHook(BuildHook hook) {
  build_hook_ = std::move(hook);
  return *this;
}

Query SelectQuery::Build() {
  const Dialect& d = *executor_->Settings()->dialect;
  // Works on a copy, since the expressions below add their own values to it. info_.params keeps
  // just what the caller bound.
  Params params = info_.params;
  std::string sql;
  sql.reserve(128);
  // Clauses are separated by single spaces; empty ones are left out.
  auto begin_clause = [&sql] {
    if (!sql.empty()) sql += ' ';
  };

  if (!info_.pre_fragment.empty()) sql += info_.pre_fragment;

  begin_clause();
  sql += "SELECT ";
  if (info_.distinct) sql += "DISTINCT ";
  if (!info_.select_option.empty()) sql.append(info_.select_option).append(" ");
  if (info_.selects.empty()) {
    sql += '*';
  } else {
    AppendJoined(sql, info_.selects, ", ", [&d](std::string& out, const std::string& c) {
      // Only the last word can become the alias: "u.name AS title" is quoted as the column
      // "u.name" followed by AS and the simple name "title".
      auto [name, alias] = SplitAlias(Trim(c));
      out += d.QuoteColumnName(name);
      if (!alias.empty()) out.append(" AS ").append(d.QuoteSimpleColumnName(alias));
    });
  }

  auto write_table = [&d](std::string& out, std::string_view table) {
    // Table aliases are written without AS, so "users u" and "users AS u" give the same SQL.
    // Joined tables go through the same function.
    auto [name, alias] = SplitAlias(Trim(table));
    out += d.QuoteTableName(name);
    if (!alias.empty()) out.append(" ").append(d.QuoteSimpleTableName(alias));
  };
  if (!info_.from.empty()) {
    sql += " FROM ";
    AppendJoined(sql, info_.from, ", ", write_table);
  }

  for (const auto& j : info_.joins) {
    sql.append(" ").append(j.join).append(" ");
    write_table(sql, j.table);
    std::string on = BuildExpression(j.on, d, params);
    // ON is left out when the condition renders to nothing, so a join without a condition can be
    // written.
    if (!on.empty()) sql.append(" ON ").append(on);
  }

  // WHERE is likewise dropped when the built text is empty, even if an expression object was set.
  if (std::string where = BuildExpression(info_.where, d, params); !where.empty()) {
    sql.append(" WHERE ").append(where);
  }
  if (!info_.group_by.empty()) {
    sql += " GROUP BY ";
    AppendJoined(sql, info_.group_by, ", ",
                 [&d](std::string& out, const std::string& c) { out += d.QuoteColumnName(c); });
  }
  if (std::string having = BuildExpression(info_.having, d, params); !having.empty()) {
    sql.append(" HAVING ").append(having);
  }

  if (!info_.order_by.empty()) {
    sql += " ORDER BY ";
    AppendJoined(sql, info_.order_by, ", ", [&d](std::string& out, const std::string& item) {
      std::string_view name = Trim(item);
      std::string_view direction;
      // A last word of asc or desc, in any case, is split off so that it is not quoted as part of
      // the name: "created desc" becomes the quoted column "created" followed by DESC. With
      // another last word the item is quoted whole.
      size_t space = name.find_last_of(" \t\n");
      if (space != std::string_view::npos) {
        std::string_view last = name.substr(space + 1);
        if (strings::EqualFoldASCII(last, "asc") || strings::EqualFoldASCII(last, "desc")) {
          direction = strings::EqualFoldASCII(last, "asc") ? "ASC" : "DESC";
          name = Trim(name.substr(0, space));
        }
      }
      out += d.QuoteColumnName(name);
      if (!direction.empty()) out.append(" ").append(direction);
    });
  }

  int64_t limit = info_.limit;
  // SQLite accepts OFFSET only after a LIMIT, so an offset alone gets the largest limit there is:
  // Offset(20) gives LIMIT 9223372036854775807 OFFSET 20. A limit of 0 is a real limit and returns
  // no rows; a negative one means none.
  if (limit < 0 && info_.offset > 0) limit = std::numeric_limits<int64_t>::max();
  if (limit >= 0) sql.append(" LIMIT ").append(std::to_string(limit));
  if (info_.offset > 0) sql.append(" OFFSET ").append(std::to_string(info_.offset));
  if (!info_.post_fragment.empty()) sql.append(" ").append(info_.post_fragment);

  if (!info_.unions.empty()) {
    sql = "(" + sql + ")";
    for (const auto& u : info_.unions) {
      // SQL() is the text before processing, so its name and value markers are still there for the
      // final Query to resolve, together with the parameters merged below.
      sql.append(u.all ? " UNION ALL (" : " UNION (").append(u.query->SQL()).append(")");
      for (const auto& [k, v] : u.query->GetParams()) params.insert_or_assign(k, v);
    }
  }

  Query q(executor_, std::move(sql));
  q.Bind(params).WithContext(context_);
  // Runs last, on a query that already has its parameters and context, so the hook can inspect or
  // change both. It runs again on every Build.
  if (build_hook_) build_hook_(q);
  return q;
}

Result<> SelectQuery::One(Scanner& target) {
  if (info_.from.empty()) {
    // A table set by the caller takes precedence. The model's table is stored in info_, so it
    // stays set for later builds of this object.
    if (auto* model = dynamic_cast<MappedModel*>(&target)) info_.from = {model->TableName()};
  }
  return Build().One(target);
}

Result<> SelectQuery::Model(const Value& pk, MappedModel& target) {
  auto keys = target.PrimaryKey();
  if (keys.empty()) return Fail("missing primary key declaration");
  if (keys.size() > 1) return Fail("composite primary key is not supported");
  // Added to the conditions already set, so a row must satisfy those as well as the key. The
  // condition stays in info_, so a second Model call on this object would require both keys.
  AndWhere(HashExp({{keys.front(), pk}}));
  // The cast selects the Scanner overload. A MappedModel argument would match the forwarding
  // template in the header better, and that one does not fill in the table name.
  return One(static_cast<Scanner&>(target));
}

}  // namespace kd::dbx
