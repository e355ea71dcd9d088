// Conditions: composable objects that build a SQL condition and add their parameters.
// An empty build result means "no condition".
#pragma once

#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "dbx/dialect.h"
#include "dbx/params.h"

namespace kd::dbx {

class Expression {
 public:
  virtual ~Expression() = default;
  virtual std::string Build(const Dialect& dialect, Params& params) const = 0;
};

using ExpressionPtr = std::shared_ptr<const Expression>;

// A value in a condition or a statement: bound as a parameter, or an expression written inline.
using Arg = std::variant<Value, ExpressionPtr>;

// A HashExp entry: a value (NULL gives IS NULL), a list (IN) or an expression.
using HashValue = std::variant<Value, std::vector<Arg>, ExpressionPtr>;

// SQL text as written, with parameters of its own.
ExpressionPtr NewExp(std::string sql, Params params = {});
// column=value conditions joined by AND, in ascending column order.
ExpressionPtr HashExp(std::map<std::string, HashValue> entries);
ExpressionPtr Not(ExpressionPtr e);
ExpressionPtr And(std::vector<ExpressionPtr> parts);
ExpressionPtr Or(std::vector<ExpressionPtr> parts);
ExpressionPtr In(std::string column, std::vector<Arg> values);
ExpressionPtr NotIn(std::string column, std::vector<Arg> values);
ExpressionPtr Exists(ExpressionPtr e);
ExpressionPtr NotExists(ExpressionPtr e);
ExpressionPtr Enclose(ExpressionPtr e);

// The next generated parameter name: "p" and the number of parameters collected so far.
std::string NextParamName(const Params& params);

// Builds a value: an expression's SQL, or a new parameter written {:pN}.
std::string BuildArg(const Arg& arg, const Dialect& dialect, Params& params);
// The same, moving the argument's value into params.
std::string BuildArg(Arg&& arg, const Dialect& dialect, Params& params);

inline std::string BuildExpression(const ExpressionPtr& e, const Dialect& dialect, Params& params) {
  return e ? e->Build(dialect, params) : std::string();
}

}  // namespace kd::dbx
