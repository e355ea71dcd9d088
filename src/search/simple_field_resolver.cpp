/*
 * Checks a name against the allowed list before building any SQL, then gives a quoted column or,
 * when the name holds a dot, a JSON_EXTRACT whose path grows part by part.
 */
#include "search/simple_field_resolver.h"

#include "tools/list/list.h"
#include "tools/types/quote.h"

namespace kd::search {
namespace {

bool IsDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

kd::Result<ResolverResult> SimpleFieldResolver::Resolve(std::string_view name) {
  if (!list::ExistInSliceWithRegex(name, allowed_fields_)) {
    return Failf("Failed to resolve field {}.", types::QuoteGo(name));
  }
  ResolverResult result;
  size_t dot = name.find('.');
  if (dot == std::string_view::npos) {
    result.Identifier = "[[" + SafeName(name) + "]]";
    return result;
  }
  std::string path = "$";
  size_t start = dot + 1;
  while (true) {
    // For "col.a.0.b" the parts "a", "0", "b" grow the path to "$.a", "$.a[0]", "$.a[0].b". On the
    // last part next is npos, and substr cuts the length to what is left.
    size_t next = name.find('.', start);
    std::string part = SafeName(name.substr(start, next - start));
    if (IsDigits(part)) {
      path.append("[").append(part).append("]");
    } else {
      path.append(".").append(part);
    }
    if (next == std::string_view::npos) break;
    start = next + 1;
  }
  result.Identifier = "JSON_EXTRACT([[" + SafeName(name.substr(0, dot)) + "]], '" + path + "')";
  result.NoCoalesce = true;
  return result;
}

kd::Result<> SimpleFieldResolver::UpdateQuery(dbx::SelectQuery&) { return {}; }

}  // namespace kd::search
