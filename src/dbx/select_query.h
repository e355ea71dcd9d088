// SelectQuery: a SELECT assembled clause by clause. Methods return the query itself for chaining;
// Build turns it into a Query. Single-use, not shared between threads.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dbx/executor.h"
#include "dbx/expression.h"
#include "dbx/query.h"

namespace kd::dbx {

class MappedModel;

struct JoinInfo {
  std::string join;  // "INNER JOIN", "LEFT JOIN", ...
  std::string table;
  ExpressionPtr on;
};

struct UnionInfo {
  bool all = false;
  std::shared_ptr<Query> query;
};

// A read-only copy of every part of a select query.
struct QueryInfo {
  std::string pre_fragment, post_fragment;
  std::vector<std::string> selects;
  bool distinct = false;
  std::string select_option;
  std::vector<std::string> from;
  ExpressionPtr where;
  std::vector<JoinInfo> joins;
  std::vector<std::string> order_by;
  std::vector<std::string> group_by;
  ExpressionPtr having;
  std::vector<UnionInfo> unions;
  int64_t limit = -1;
  int64_t offset = 0;
  Params params;
};

class SelectQuery {
 public:
  using BuildHook = std::function<void(Query&)>;

  explicit SelectQuery(std::shared_ptr<Executor> executor);

  SelectQuery& Select(std::vector<std::string> columns);
  SelectQuery& AndSelect(std::vector<std::string> columns);
  SelectQuery& Distinct(bool distinct);
  SelectQuery& SelectOption(std::string option);
  SelectQuery& From(std::vector<std::string> tables);
  SelectQuery& Where(ExpressionPtr e);
  SelectQuery& AndWhere(ExpressionPtr e);
  SelectQuery& OrWhere(ExpressionPtr e);
  SelectQuery& Join(std::string type, std::string table, ExpressionPtr on);
  SelectQuery& InnerJoin(std::string table, ExpressionPtr on);
  SelectQuery& LeftJoin(std::string table, ExpressionPtr on);
  SelectQuery& RightJoin(std::string table, ExpressionPtr on);
  SelectQuery& OrderBy(std::vector<std::string> columns);
  SelectQuery& AndOrderBy(std::vector<std::string> columns);
  SelectQuery& GroupBy(std::vector<std::string> columns);
  SelectQuery& AndGroupBy(std::vector<std::string> columns);
  SelectQuery& Having(ExpressionPtr e);
  SelectQuery& AndHaving(ExpressionPtr e);
  SelectQuery& OrHaving(ExpressionPtr e);
  SelectQuery& Union(Query q);
  SelectQuery& UnionAll(Query q);
  SelectQuery& Limit(int64_t limit);
  SelectQuery& Offset(int64_t offset);
  SelectQuery& Bind(const Params& params);
  SelectQuery& AndBind(const Params& params);
  SelectQuery& PreFragment(std::string fragment);
  SelectQuery& PostFragment(std::string fragment);
  SelectQuery& WithContext(ContextPtr context);
  SelectQuery& WithBuildHook(BuildHook hook);

  QueryInfo Info() const { return info_; }

  Query Build();

  template <class... Args>
  auto One(Args&&... target) {
    return Build().One(std::forward<Args>(target)...);
  }
  // The table of the model is used when no FROM table was set.
  Result<> One(Scanner& target);
  template <class T>
  Result<> All(std::vector<T>& target) {
    return Build().All(target);
  }
  template <class T>
  Result<> Column(std::vector<T>& target) {
    return Build().Column(target);
  }
  template <class... T>
  Result<> Row(T&... vars) {
    return Build().Row(vars...);
  }
  Result<> Rows(const Query::RowFunc& fn, const std::function<void()>& on_attempt = nullptr) {
    return Build().Rows(fn, on_attempt);
  }
  // The row whose primary key equals pk, read into the model.
  Result<> Model(const Value& pk, MappedModel& target);

 private:
  std::shared_ptr<Executor> executor_;
  QueryInfo info_;
  ContextPtr context_;
  BuildHook build_hook_;
};

}  // namespace kd::dbx
