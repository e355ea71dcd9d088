// The request log routes of the administration API: the list, the hourly statistics and one
// entry.
#include <boost/json/array.hpp>

#include "apis/admin.h"
#include "apis/record_helpers.h"
#include "core/logs/log.h"
#include "dbx/select_query.h"
#include "search/filter.h"
#include "search/provider.h"
#include "search/simple_field_resolver.h"

namespace kd::apis {

namespace json = boost::json;

namespace {

// The columns of a log entry, and paths inside its data ("data.status", "data.auth.id").
search::SimpleFieldResolver LogFieldResolver() {
  // Shared by the list and the statistics, so both filter on the same names. The pattern needs a
  // word character at the end: "data.auth.id" matches, "data." and "data.status." do not.
  return search::SimpleFieldResolver(
      {"id", "created", "level", "message", "data", R"(^data\.[\w\.\:]*\w+$)"});
}

}  // namespace

Result<> LogsList(core::RequestEvent& e) {
  auto resolver = LogFieldResolver();
  search::Provider provider(resolver);
  provider.Query(e.app.LogQuery()).CountCol("id");
  // The provider works out the page from the query string and runs this callback on the page's
  // query, which turns the rows into JSON items. An error from reading the rows comes back through
  // result.
  auto result =
      provider.ParseAndExec(e.Request->Query(), [](dbx::SelectQuery& page) -> Result<json::value> {
        std::vector<core::Log> logs;
        if (auto r = page.All(logs); !r) return Fail(r.error());
        json::array items;
        items.reserve(logs.size());
        for (const auto& log : logs) items.push_back(log.ToJSON());
        return json::value(std::move(items));
      });
  // The original error is listed ahead of the bad-request one that wraps it.
  if (!result) return Fail(FirstApiError({result.error(), e.BadRequestError("", result.error())}));
  return e.JSON(200, result->ToJSON());
}

Result<> LogsStats(core::RequestEvent& e) {
  dbx::ExpressionPtr expr;
  // A missing or empty filter leaves expr null, and the statistics are requested without a
  // condition.
  if (const std::string_view filter = e.Request->QueryValue("filter"); !filter.empty()) {
    auto resolver = LogFieldResolver();
    // Parsed under the default expression limit; a filter that does not build is answered with 400
    // before the statistics are queried.
    auto built = search::FilterData{std::string(filter)}.BuildExprWithLimit(
        resolver, search::kDefaultFilterExprLimit);
    if (!built) return Fail(e.BadRequestError("Invalid filter format.", built.error()));
    expr = *built;
  }
  auto stats = e.app.LogsStats(expr);
  if (!stats) return Fail(e.BadRequestError("Failed to generate logs stats.", stats.error()));
  json::array items;
  items.reserve(stats->size());
  for (const auto& item : *stats) items.push_back(item.ToJSON());
  return e.JSON(200, items);
}

Result<> LogView(core::RequestEvent& e) {
  const std::string_view id = e.Request->PathValue("id");
  // An empty id and a failed lookup both give 404, whatever made the lookup fail.
  if (id.empty()) return Fail(e.NotFoundError());
  auto log = e.app.FindLogById(id);
  if (!log) return Fail(e.NotFoundError("", log.error()));
  return e.JSON(200, (*log)->ToJSON());
}

}  // namespace kd::apis
