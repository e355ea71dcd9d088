// Sorting of list queries: "-created,+title,@random" as sort fields, and each field as an ORDER BY
// term whose column the field resolver gives.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "search/field_resolver.h"
#include "tools/errors/error.h"

namespace kd::search {

inline constexpr std::string_view kSortAsc = "ASC";
inline constexpr std::string_view kSortDesc = "DESC";
// The sort fields a list query takes unless told otherwise.
inline constexpr int kDefaultSortExprLimit = 8;
// A sort field name must be shorter than this many bytes.
inline constexpr size_t kMaxSortFieldLength = 256;

// Names that need no resolver.
inline constexpr std::string_view kRandomSortKey = "@random";
inline constexpr std::string_view kRowidSortKey = "@rowid";

// "max sort expressions limit reached"
const Error& ErrSortExprLimit();
// "max sort field length limit reached"
const Error& ErrSortFieldLengthLimit();

struct SortField {
  std::string name;
  std::string direction{kSortAsc};  // "ASC" or "DESC"; anything but "DESC" sorts ascending

  bool operator==(const SortField&) const = default;

  // The ORDER BY term: "RANDOM()", "[[_rowid_]] DESC", or the resolved column and the direction.
  // A name that resolves to nothing usable (no fragment, parameters, NULL) is an error.
  kd::Result<std::string> BuildExpr(FieldResolver& resolver) const;
};

// Splits on ",": a leading "-" sorts descending, a leading "+" (or none) ascending. Parts are
// trimmed of spaces.
std::vector<SortField> ParseSortFromString(std::string_view text);

// JSON {"name": ..., "direction": ...}.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json,
                const SortField& field);

}  // namespace kd::search
