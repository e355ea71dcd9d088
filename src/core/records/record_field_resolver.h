// RecordFieldResolver: the meaning of the identifiers of filters, sorts and access rules over
// the records of one collection: field paths through relations and back-relations (with the
// LEFT JOINs they need), the request identifiers "@request.*" and other collections
// "@collection.*". Paths through multi-valued things carry a sub-query with every value, so the
// plain operators can require all of them to match.
//
// One resolver serves one query or rule check, on one thread.
#pragma once

#include <boost/json/object.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/app.h"
#include "search/field_resolver.h"

namespace re2 {
class RE2;
}

namespace kd::core {

using re2::RE2;
class Collection;
// Compiled identifier patterns.
using Patterns = std::vector<std::unique_ptr<const RE2>>;
struct RequestInfo;

class RecordFieldResolver final : public search::FieldResolver {
 public:
  struct Join {
    std::string table;  // a table name, or a table expression such as json_each(...)
    std::string alias;
    dbx::ExpressionPtr on;  // may be null
  };

  RecordFieldResolver(App app, std::shared_ptr<const Collection> base_collection,
                      std::shared_ptr<const RequestInfo> request_info, bool allow_hidden_fields);

  Result<search::ResolverResult> Resolve(std::string_view name) override;
  // With joins: makes the query DISTINCT and adds every join as a LEFT JOIN, in order.
  Result<> UpdateQuery(dbx::SelectQuery& query) override;

  const std::vector<std::string>& AllowedFields() const { return *allowed_fields_; }
  // Patterns (regular expressions) of the identifiers that may be resolved.
  void SetAllowedFields(std::vector<std::string> patterns);
  bool AllowHiddenFields() const { return allow_hidden_fields_; }
  void SetAllowHiddenFields(bool allow) { allow_hidden_fields_ = allow; }

  const std::vector<Join>& Joins() const { return joins_; }

 private:
  friend class FieldPathRunner;

  // Adds the join, or replaces the one with the same alias in its place.
  void RegisterJoin(Join join);

  App app_;
  std::shared_ptr<const Collection> base_collection_;
  std::shared_ptr<const RequestInfo> request_info_;
  // The request values "@request.*" resolve to, built on first use.
  const boost::json::object& StaticRequestInfo();
  std::optional<boost::json::object> static_request_info_;
  static const std::shared_ptr<const std::vector<std::string>>& DefaultAllowedFields();
  static const std::shared_ptr<const Patterns>& DefaultPatterns();

  std::shared_ptr<const std::vector<std::string>> allowed_fields_;
  std::shared_ptr<const Patterns> allowed_patterns_;  // allowed_fields_ compiled
  bool allow_hidden_fields_;
  std::vector<Join> joins_;
};

// The default identifier patterns of the record resolver.
const std::vector<std::string>& DefaultRecordAllowedFields();

}  // namespace kd::core
