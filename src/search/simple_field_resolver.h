// SimpleFieldResolver: the field resolver of lists over one plain table with a fixed set of
// columns (logs). Names are allowed by a list; "col.a.0.b" reads a path of a JSON column.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "search/field_resolver.h"

namespace kd::search {

class SimpleFieldResolver final : public FieldResolver {
 public:
  // Each entry is a name that must match exactly, or a regular expression written "^...$".
  explicit SimpleFieldResolver(std::vector<std::string> allowed_fields)
      : allowed_fields_(std::move(allowed_fields)) {}

  // "name" gives [[name]]; "col.a.0.b" gives JSON_EXTRACT([[col]], '$.a[0].b') (NULL-safe, so
  // compared with IS). Names outside the list fail with "Failed to resolve field ...".
  kd::Result<ResolverResult> Resolve(std::string_view name) override;
  // Needs no joins: does nothing.
  kd::Result<> UpdateQuery(dbx::SelectQuery& query) override;

 private:
  std::vector<std::string> allowed_fields_;
};

}  // namespace kd::search
