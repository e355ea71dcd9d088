/*
 * Turns trees of condition objects into SQL text and collects the values they bind in one Params
 * map passed down the tree. The factory functions at the end wrap the private classes; Build then
 * walks the tree depth first, and a bound value becomes a {:pN} placeholder numbered by the size
 * of the map at that moment. An empty string travels upwards as "no condition", and the parent
 * drops it or puts a constant in its place. Build changes no node, so an expression can be shared
 * and built again.
 */
#include "dbx/expression.h"

#include <fmt/format.h>

namespace kd::dbx {
namespace {

class RawExp final : public Expression {
 public:
  RawExp(std::string sql, Params params) : sql_(std::move(sql)), params_(std::move(params)) {}
  std::string Build(const Dialect&, Params& params) const override {
    // The SQL text names these parameters itself, so they keep their names and replace an entry of
    // the same name. They also count for the numbering: after one raw parameter in an empty map,
    // the next generated name is p1.
    for (const auto& [k, v] : params_) params.insert_or_assign(k, v);
    return sql_;
  }

 private:
  std::string sql_;
  Params params_;
};

class InExp final : public Expression {
 public:
  InExp(std::string column, std::vector<Arg> values, bool negate)
      : column_(std::move(column)), values_(std::move(values)), not_(negate) {}

  std::string Build(const Dialect& dialect, Params& params) const override {
    // An empty list matches no row, so IN becomes the false condition 0=1; NOT IN excludes nothing
    // and sets no condition.
    if (values_.empty()) return not_ ? "" : "0=1";
    std::vector<std::string> parts;
    parts.reserve(values_.size());
    for (const Arg& v : values_) {
      const Value* value = std::get_if<Value>(&v);
      // NULL is written into the text and uses up no number: the values 1, NULL, 2 with an empty
      // map give {:p0}, NULL, {:p1}.
      if (value != nullptr && std::holds_alternative<std::nullptr_t>(*value)) {
        parts.emplace_back("NULL");
      } else {
        parts.push_back(BuildArg(v, dialect, params));
      }
    }
    std::string column = dialect.QuoteColumnName(column_);
    if (parts.size() == 1) return column + (not_ ? "<>" : "=") + parts[0];
    return fmt::format("{} {} ({})", column, not_ ? "NOT IN" : "IN", fmt::join(parts, ", "));
  }

 private:
  std::string column_;
  std::vector<Arg> values_;
  bool not_;
};

class HashExpression final : public Expression {
 public:
  explicit HashExpression(std::map<std::string, HashValue> entries)
      : entries_(std::move(entries)) {}

  std::string Build(const Dialect& dialect, Params& params) const override {
    std::vector<std::string> parts;
    bool only_expression = false;  // whether parts.back() came from an expression entry
    for (const auto& [column, entry] : entries_) {
      if (const auto* list = std::get_if<std::vector<Arg>>(&entry)) {
        std::string sql = InExp(column, *list, false).Build(dialect, params);
        if (!sql.empty()) {
          parts.push_back(std::move(sql));
          only_expression = false;
        }
      } else if (const auto* e = std::get_if<ExpressionPtr>(&entry)) {
        // The map key of an expression entry does not appear in the SQL and just sets its place in
        // the order. The parentheses keep an OR inside the expression apart from the ANDs around
        // it.
        std::string sql = BuildExpression(*e, dialect, params);
        if (!sql.empty()) {
          parts.push_back("(" + sql + ")");
          only_expression = true;
        }
      } else {
        const Value& value = std::get<Value>(entry);
        if (std::holds_alternative<std::nullptr_t>(value)) {
          parts.push_back(dialect.QuoteColumnName(column) + " IS NULL");
          only_expression = false;
        } else {
          // The name must be in the map before the next one is asked for, since it comes from the
          // map's size. With an empty map, a: 1, b: NULL, c: 2 give a={:p0} AND b IS NULL AND
          // c={:p1}, with the column names quoted.
          std::string name = NextParamName(params);
          params.insert_or_assign(name, value);
          parts.push_back(dialect.QuoteColumnName(column) + "={:" + name + "}");
          only_expression = false;
        }
      }
    }
    if (parts.size() == 1) {
      // A lone expression part needs no parentheses of its own.
      std::string& only = parts.front();
      // The flag tells the parentheses added above from those that belong to the condition, such
      // as an IN list's. "(x>1)" has 5 characters, so substr(1, 3) gives back "x>1".
      return only_expression ? only.substr(1, only.size() - 2) : only;
    }
    return fmt::format("{}", fmt::join(parts, " AND "));
  }

 private:
  std::map<std::string, HashValue> entries_;
};

class NotExp final : public Expression {
 public:
  explicit NotExp(ExpressionPtr e) : e_(std::move(e)) {}
  std::string Build(const Dialect& dialect, Params& params) const override {
    std::string sql = BuildExpression(e_, dialect, params);
    // An empty condition must stay empty: NOT () is not valid SQL.
    return sql.empty() ? "" : "NOT (" + sql + ")";
  }

 private:
  ExpressionPtr e_;
};

class AndOrExp final : public Expression {
 public:
  AndOrExp(std::vector<ExpressionPtr> parts, const char* op) : parts_(std::move(parts)), op_(op) {}
  std::string Build(const Dialect& dialect, Params& params) const override {
    std::vector<std::string> built;
    for (const auto& p : parts_) {
      // Null and empty parts drop out here, so callers can pass optional conditions without
      // testing them.
      std::string sql = BuildExpression(p, dialect, params);
      if (!sql.empty()) built.push_back(std::move(sql));
    }
    if (built.empty()) return "";
    if (built.size() == 1) return built.front();
    // The separator closes one part and opens the next: a and b joined by AND give (a) AND (b), so
    // an OR inside a part keeps its meaning.
    return "(" + fmt::format("{}", fmt::join(built, fmt::format(") {} (", op_))) + ")";
  }

 private:
  std::vector<ExpressionPtr> parts_;
  // Not owned: the factories pass string literals, which outlive the object.
  const char* op_;
};

class ExistsExp final : public Expression {
 public:
  ExistsExp(ExpressionPtr e, bool negate) : e_(std::move(e)), not_(negate) {}
  std::string Build(const Dialect& dialect, Params& params) const override {
    std::string sql = BuildExpression(e_, dialect, params);
    // A missing subquery counts as one without rows: EXISTS is false and NOT EXISTS sets no
    // condition.
    if (sql.empty()) return not_ ? "" : "0=1";
    return (not_ ? "NOT EXISTS (" : "EXISTS (") + sql + ")";
  }

 private:
  ExpressionPtr e_;
  bool not_;
};

class EncloseExp final : public Expression {
 public:
  explicit EncloseExp(ExpressionPtr e) : e_(std::move(e)) {}
  std::string Build(const Dialect& dialect, Params& params) const override {
    std::string sql = BuildExpression(e_, dialect, params);
    return sql.empty() ? "" : "(" + sql + ")";
  }

 private:
  ExpressionPtr e_;
};

}  // namespace

std::string NextParamName(const Params& params) { return "p" + std::to_string(params.size()); }

std::string BuildArg(const Arg& arg, const Dialect& dialect, Params& params) {
  // The temporary copy selects the overload below, which moves the value out of it, so the
  // caller's argument stays whole and InExp can build its list again.
  return BuildArg(Arg(arg), dialect, params);
}

std::string BuildArg(Arg&& arg, const Dialect& dialect, Params& params) {
  if (const auto* e = std::get_if<ExpressionPtr>(&arg)) return BuildExpression(*e, dialect, params);
  std::string name = NextParamName(params);
  params.insert_or_assign(name, std::get<Value>(std::move(arg)));
  return "{:" + name + "}";
}

ExpressionPtr NewExp(std::string sql, Params params) {
  return std::make_shared<RawExp>(std::move(sql), std::move(params));
}
ExpressionPtr HashExp(std::map<std::string, HashValue> entries) {
  return std::make_shared<HashExpression>(std::move(entries));
}
ExpressionPtr Not(ExpressionPtr e) { return std::make_shared<NotExp>(std::move(e)); }
ExpressionPtr And(std::vector<ExpressionPtr> parts) {
  return std::make_shared<AndOrExp>(std::move(parts), "AND");
}
ExpressionPtr Or(std::vector<ExpressionPtr> parts) {
  return std::make_shared<AndOrExp>(std::move(parts), "OR");
}
ExpressionPtr In(std::string column, std::vector<Arg> values) {
  return std::make_shared<InExp>(std::move(column), std::move(values), false);
}
ExpressionPtr NotIn(std::string column, std::vector<Arg> values) {
  return std::make_shared<InExp>(std::move(column), std::move(values), true);
}
ExpressionPtr Exists(ExpressionPtr e) { return std::make_shared<ExistsExp>(std::move(e), false); }
ExpressionPtr NotExists(ExpressionPtr e) { return std::make_shared<ExistsExp>(std::move(e), true); }
ExpressionPtr Enclose(ExpressionPtr e) { return std::make_shared<EncloseExp>(std::move(e)); }

}  // namespace kd::dbx
